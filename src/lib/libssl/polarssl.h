// TLS under a net_conn with mbed TLS: one process-wide client configuration
// that verifies servers against a CA file, one session per connection, and
// the read and write loops a connection calls once the handshake is done.
#pragma once

#include <stddef.h>

struct net_conn;
struct ssl_cli_conf;
struct ssl_cli_ctx;
struct mbedtls_rsa_context;

// The CA file the client verifies servers against. Order: the value set here,
// the environment variable QX_SSL_CA_FILE, then the system bundle. A change
// applies to the next configuration (net_env_exit drops the current one).
void ssl_cli_ca_file_set(const char *path);
const char *ssl_cli_ca_file_get(char *buf, size_t size);
#define SSL_CLI_CA_FILE_DEFAULT "/etc/ssl/certs/ca-certificates.crt"

int libssl_init(void);
ssl_cli_conf *ssl_cli_conf_new(void);
void ssl_cli_conf_free(void);

// Client handshake on the connection's socket; the session, or NULL with
// *error VERR_TRY_AGAIN (peer closed during the handshake) or
// VERR_GENERAL_FAILURE. NULL conf: the process-wide one, made on first use.
// The reason is in nc->err.
ssl_cli_ctx *ssl_cli_connect2(ssl_cli_conf *conf, net_conn *nc, const char *cipher, int *error);
// As ssl_cli_connect2, and the server's certificate must name host.
ssl_cli_ctx *ssl_cli_connect3(ssl_cli_conf *conf, net_conn *nc, const char *cipher, const char *host, int *error);

int ssl_send_proc(net_conn *nc, const void *data, int n);
int ssl_recv_proc(net_conn *nc, void *buf, int n);
void ssl_session_free(ssl_cli_ctx *session);
// Name of the session's cipher suite, "" without a session.
const char *ssl_session_cipher(const ssl_cli_ctx *session);

// Server side (certificate chain and key files, no client authentication).
ssl_cli_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file);
void ssl_srv_conf_free(ssl_cli_conf *conf);
ssl_cli_ctx *ssl_srv_new(ssl_cli_conf *conf, net_conn *nc);

void my_debug(void *ctx, int level, const char *file, int line, const char *text);

// Helpers around the library: the suite table dump, the fallback random
// source, and PKCS #1 v1.5 over an RSA context (0, or -1 for a size or
// padding error, or the RSA operation's own error).
void mbedtls_ssl_ciphersuite_dump(void);
int rsa_default_rng(void *ctx, unsigned char *buf, size_t n);
int rsa_v15_pub_encrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len, const unsigned char *in,
                        size_t n);
int rsa_v15_pub_decrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len, const unsigned char *in,
                        size_t n);
int rsa_v15_priv_encrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len, const unsigned char *in,
                         size_t n);
int rsa_v15_priv_decrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len, const unsigned char *in,
                         size_t n);
