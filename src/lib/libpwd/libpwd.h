// Password and login-key forms of the qxsd login: the "{SHA}" password form,
// the challenge login key and the wrapping of credentials in control requests.
#pragma once
#include <stddef.h>

// "{SHA}" + Base64(SHA-1(password)); empty for an empty or missing password.
int libpwd_sha_passwd(const char *password, char *out, size_t size);
char *libpwd_sha_passwd_dup(const char *password);
// 40 lower-case hex characters of SHA-1(word + user + password + challenge).
// size below 41 is a fatal error.
int libpwd_build_key(const char *user, const char *password, const char *challenge, char *key, size_t size);
// RC4 keyed with `key` over `text`, then Base64.
int libpwd_wrap(const char *text, const char *key, char *out, size_t size);
// The reverse; -1 for an empty result or one that fills out completely.
int libpwd_unwrap(const char *text, const char *key, char *out, size_t size);
