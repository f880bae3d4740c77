// TLS over mbed TLS 2.28.
#include "libssl/polarssl.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>

#include <cerrno>

#include <mutex>
#include <string>

#include "libnet/libnet.h"
#include "libnet/net_inter.h"
#include "libnet/net_sock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_panic.h"
#include "liblog/log2.h"

// Runs TLS for net_conn connections, as client and as server. A configuration is built first, then
// a session is set up on it and the handshake runs over the socket through bio_send and bio_recv.
// After that net_conn_set_procs routes the connection's traffic through ssl_recv_proc and
// ssl_send_proc, which need nc->tls to be set. Clients may share one process-wide configuration,
// created on first use; it must outlive the sessions built on it. The RSA functions at the end
// stand apart and apply PKCS#1 v1.5 padding by hand.
#define SSL_LOG(level, ...) LOG2_PRINTF((level), "sslcli", __VA_ARGS__)

// conf keeps pointers to the other members, so they must live and be freed together and the struct
// must not be moved. The client setup fills ca; the server setup fills cert and key.
struct ssl_cli_conf {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
};

// nc is borrowed: freeing the session does not free the connection, which must stay alive as long
// as the session.
struct ssl_cli_ctx {
  mbedtls_ssl_context ssl;
  net_conn *nc;
};

namespace {

std::mutex g_lock;     // the process-wide configuration
// Separate from g_lock because global_conf holds g_lock while ssl_cli_conf_new reads the CA
// setting; with one std::mutex that thread would lock it twice.
std::mutex g_ca_lock;  // the CA file setting
// The suite list lives in the shared configuration and is read during the
// handshake, so client handshakes take turns.
std::mutex g_handshake_lock;
// global_conf hands this pointer out and then drops g_lock, so ssl_cli_conf_free must wait until
// no session or connect call still uses it.
ssl_cli_conf *g_conf = nullptr;
std::string g_ca_file;

// mbedTLS keeps the pointer and does not copy the list, so it needs static lifetime. The 0 ends
// the list.
const int kForcedSuites[] = {0x0035, 0};  // TLS-RSA-WITH-AES-256-CBC-SHA

// Every context is initialised before any step can fail, which lets conf_release free a half-built
// configuration.
void conf_init(ssl_cli_conf *c) {
  mbedtls_ssl_config_init(&c->conf);
  mbedtls_ctr_drbg_init(&c->drbg);
  mbedtls_entropy_init(&c->entropy);
  mbedtls_x509_crt_init(&c->ca);
  mbedtls_x509_crt_init(&c->cert);
  mbedtls_pk_init(&c->key);
}

void conf_release(ssl_cli_conf *c) {
  if (!c) return;
  mbedtls_ssl_config_free(&c->conf);
  mbedtls_ctr_drbg_free(&c->drbg);
  mbedtls_entropy_free(&c->entropy);
  mbedtls_x509_crt_free(&c->ca);
  mbedtls_x509_crt_free(&c->cert);
  mbedtls_pk_free(&c->key);
  delete c;
}

std::string err_text(int code) {
  char buf[512];
  mbedtls_strerror(code, buf, sizeof buf);
  return buf;
}

// Transport over the connection's socket loops. A close is the end of the
// stream; a reset or a broken pipe is the peer's end too and stays a reset,
// never a timeout; a short count of 0 with neither is a timeout.
bool peer_reset(const net_conn *nc) {
  return nc->err.code == VERR_NET_CONNECTION_RESET_BY_PEER || nc->err.code == VERR_BROKEN_PIPE;
}

// A partial count is fine, as mbedTLS calls again for the rest. Without progress the result is a
// reset or a general send failure, which the handshake code tells apart.
int bio_send(void *ctx, const unsigned char *buf, size_t len) {
  auto *nc = static_cast<net_conn *>(ctx);
  int r = net_sock_write(nc, buf, int(len));
  if (r > 0) return r;
  if (peer_reset(nc)) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

// Data wins over any error state, and an orderly close is tested before a reset. Returning 0 is
// how mbedTLS learns of the end of the stream. The timeout code passes through mbedTLS unchanged,
// so ssl_recv_proc can recognise it.
int bio_recv(void *ctx, unsigned char *buf, size_t len) {
  auto *nc = static_cast<net_conn *>(ctx);
  int r = net_sock_read(nc, buf, int(len));
  if (r > 0) return r;
  if (nc->peer_closed) return 0;
  if (peer_reset(nc)) return MBEDTLS_ERR_NET_CONN_RESET;
  if (r == 0 && nc->err.code == VERR_TIMEOUT) return MBEDTLS_ERR_SSL_TIMEOUT;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

// The lock is held while building, so two threads cannot create two configurations. A failure is
// not remembered: the next call tries again, for instance after ssl_cli_ca_file_set.
ssl_cli_conf *global_conf() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_conf) {
    g_conf = ssl_cli_conf_new();
    if (!g_conf) SSL_LOG(LOG2_ERR, "ssl_cli_conf_new failed\n");
  }
  return g_conf;
}

}  // namespace

// NULL or an empty path drops the setting. The file is read when a configuration is built, so a
// change does not reach an existing g_conf.
void ssl_cli_ca_file_set(const char *path) {
  std::lock_guard<std::mutex> g(g_ca_lock);
  g_ca_file = path ? path : "";
}

// The order is the path set by the program, then the environment variable if not empty, then the
// built-in default. The result is copied into the caller's buffer, so no pointer into g_ca_file
// escapes the lock; a longer path is cut to size.
const char *ssl_cli_ca_file_get(char *buf, size_t size) {
  std::string f;
  {
    std::lock_guard<std::mutex> g(g_ca_lock);
    f = g_ca_file;
  }
  if (f.empty()) {
    const char *env = os_getenv("QX_SSL_CA_FILE");
    f = env && *env ? env : SSL_CLI_CA_FILE_DEFAULT;
  }
  snprintf(buf, size, "%s", f.c_str());
  return buf;
}

// Builds the shared configuration early, so an unreadable CA file shows up at start.
// ssl_cli_connect3 would otherwise build it on first use.
int libssl_init(void) { return global_conf() ? 0 : -1; }

ssl_cli_conf *ssl_cli_conf_new(void) {
  SSL_LOG(LOG2_VERB, "==>");
  auto *c = new ssl_cli_conf;
  conf_init(c);
  static const char pers[] = "ssl_client";
  // 10 is the length of "ssl_client" without its closing zero.
  if (mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy,
                            reinterpret_cast<const unsigned char *>(pers), 10) != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_ctr_drbg_seed failed");
    conf_release(c);
    return nullptr;
  }
  // Must come before the other mbedtls_ssl_conf_ calls, because the defaults overwrite what they
  // set.
  if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_ssl_config_defaults failed");
    conf_release(c);
    return nullptr;
  }
  mbedtls_ssl_conf_ciphersuites(&c->conf, mbedtls_ssl_list_ciphersuites());
  // TLS 1.0 and 1.1 are broken: a front end that offers no more is refused.
  mbedtls_ssl_conf_min_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
  // Servers are verified: without a readable CA file there is no client.
  char ca[4096];
  ssl_cli_ca_file_get(ca, sizeof ca);
  int r = mbedtls_x509_crt_parse_file(&c->ca, ca);
  // A positive r is the number of certificates that could not be parsed while others could, so a
  // bundle with a few odd entries is still accepted. Version 0 means that none was loaded.
  if (r < 0 || c->ca.version == 0) {
    SSL_LOG(LOG2_ERR, "CA file [%s] cannot be read (%s): set QX_SSL_CA_FILE to a PEM file of trusted CAs", ca,
            err_text(r).c_str());
    conf_release(c);
    return nullptr;
  }
  mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&c->conf, &c->ca, nullptr);
  return c;
}

void ssl_cli_conf_free(void) {
  std::lock_guard<std::mutex> g(g_lock);
  conf_release(g_conf);
  g_conf = nullptr;
}

ssl_cli_ctx *ssl_cli_connect2(ssl_cli_conf *conf, net_conn *nc, const char *cipher, int *error) {
  return ssl_cli_connect3(conf, nc, cipher, nullptr, error);
}

// The caller must store the returned session in nc->tls, since this function installs the procs
// but does not set that field. *error is 0 on success, VERR_TRY_AGAIN when the peer closed during
// the handshake, VERR_GENERAL_FAILURE for other handshake errors and -1 for failures before it. A
// null conf selects the shared one.
ssl_cli_ctx *ssl_cli_connect3(ssl_cli_conf *conf, net_conn *nc, const char *cipher, const char *host, int *error) {
  int dummy;
  if (!error) error = &dummy;
  *error = -1;
  chk_assert(nc, nullptr);
  if (!conf) conf = global_conf();
  if (!conf) {
    ERRP_SET(&nc->err, VERR_GENERAL_FAILURE, "no TLS client configuration (is the CA file readable?)");
    return nullptr;
  }
  // Held until return, so no other client connect can replace the suite list while this handshake
  // reads it.
  std::lock_guard<std::mutex> turn(g_handshake_lock);
  if (cipher && strcasecmp(cipher, "aes_256_ecb") == 0) {
    SSL_LOG(LOG2_DBG, "force_ciphersuite=%d", kForcedSuites[0]);
    mbedtls_ssl_conf_ciphersuites(&conf->conf, kForcedSuites);
  } else {
    // Set on each connect, because an earlier one may have left the forced list in the same
    // configuration.
    mbedtls_ssl_conf_ciphersuites(&conf->conf, mbedtls_ssl_list_ciphersuites());
  }
  auto *s = static_cast<ssl_cli_ctx *>(os_malloc(sizeof(ssl_cli_ctx)));
  if (!s) {
    ERRP_SET(&nc->err, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a TLS session");
    return nullptr;
  }
  // Initialised before setup so that mbedtls_ssl_free is valid on each failure path below.
  mbedtls_ssl_init(&s->ssl);
  s->nc = nc;
  if (mbedtls_ssl_setup(&s->ssl, &conf->conf) != 0) {
    LOG2_PRINTF(LOG2_ERR, "sslcli", "ssl_context_malloc: mbedtls_ssl_setup failed");
    mbedtls_ssl_free(&s->ssl);
    os_free(s);
    ERRP_SET(&nc->err, VERR_GENERAL_FAILURE, "mbedtls_ssl_setup failed");
    return nullptr;
  }
  // The host name is sent to the server and is also what the certificate's name is compared with.
  // It must be set before the handshake.
  if (host && *host && mbedtls_ssl_set_hostname(&s->ssl, host) != 0) {
    mbedtls_ssl_free(&s->ssl);
    os_free(s);
    ERRP_SET(&nc->err, VERR_GENERAL_FAILURE, "TLS host name [%s] not usable", host);
    return nullptr;
  }
  // No receive callback with a timeout is given: waiting is left to net_sock_read, and bio_recv
  // translates its result.
  mbedtls_ssl_set_bio(&s->ssl, nc, bio_send, bio_recv, nullptr);
  int r = mbedtls_ssl_handshake(&s->ssl);
  if (r != 0) {
    // A reset during the handshake is the peer closing as much as an end of
    // stream is: both are worth the caller's one more try.
    *error = r == MBEDTLS_ERR_SSL_CONN_EOF || r == MBEDTLS_ERR_NET_CONN_RESET ? VERR_TRY_AGAIN : VERR_GENERAL_FAILURE;
    std::string text = err_text(r);
    SSL_LOG(LOG2_DBG, "mbedtls_ssl_handshake eno=%d err=[%s]", r, text.c_str());
    uint32_t flags = mbedtls_ssl_get_verify_result(&s->ssl);
    // With a verification failure the flags hold the actual reasons, which help more than the
    // general error text. mbedtls_x509_crt_verify_info puts each on its own line, hence the
    // trimming of the end.
    if (r == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags) {
      char why[512];
      mbedtls_x509_crt_verify_info(why, sizeof why, "", flags);
      size_t n = strlen(why);
      while (n && (why[n - 1] == '\n' || why[n - 1] == ' ')) why[--n] = '\0';
      ERRP_SET(&nc->err, VERR_GENERAL_FAILURE, "server certificate not trusted: %s", why);
    } else {
      ERRP_SET(&nc->err, VERR_GENERAL_FAILURE, "TLS handshake failed: %s", text.c_str());
    }
    mbedtls_ssl_free(&s->ssl);
    os_free(s);
    return nullptr;
  }
  net_conn_set_procs(nc, ssl_recv_proc, ssl_send_proc);
  *error = 0;
  return s;
}

// Tries to fill all n bytes, because one mbedtls_ssl_read returns at most what is left of the
// current record. A short count comes with a reason in nc->err.
int ssl_recv_proc(net_conn *nc, void *buf, int n) {
  chk_assert(nc && nc->tls, -1);
  auto *p = static_cast<unsigned char *>(buf);
  int got = 0;
  uint64_t start = os_clock_ms();
  while (got < n) {
    int r = mbedtls_ssl_read(&nc->tls->ssl, p + got, size_t(n - got));
    if (r > 0) {
      got += r;
      continue;
    }
    if (r < 0) {
      SSL_LOG(LOG2_VERB, "mbedtls_ssl_read = %d\n", r);
      if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) {
        nc->peer_closed = 1;
        ERRP_SET(&nc->err, NET_ERR_PEER_CLOSED, "peer closed the TLS session");
        // Bytes that arrived before the close are still delivered; -1 is for a close with nothing
        // read. peer_closed also keeps ssl_session_free from sending a close notice.
        return got ? got : -1;
      }
      if (r == MBEDTLS_ERR_SSL_TIMEOUT) {
        ERRP_SET(&nc->err, VERR_TIMEOUT, NULL);
        // A timeout is not -1: the caller gets the partial count, possibly 0, and finds
        // VERR_TIMEOUT in nc->err.
        return got;
      }
      // The socket layer may already have recorded a more exact cause, which is kept. Bytes read
      // earlier in this call are not reported.
      if (nc->err.code == 0) ERRP_SET(&nc->err, VERR_NET_IO_ERROR, "TLS read failed: %s", err_text(r).c_str());
      return -1;
    }
    if (os_clock_ms() - start >= uint64_t(nc->timeout_ms > 0 ? nc->timeout_ms : 0)) {
      ERRP_SET(&nc->err, VERR_TIMEOUT, NULL);
      break;
    }
  }
  return got;
}

// mbedtls_ssl_write may take less than it is given, since a record has a size limit: with
// 16384-byte records, 40000 bytes go out as 16384, 16384 and 7232. An error gives -1 even if
// earlier parts were sent.
int ssl_send_proc(net_conn *nc, const void *data, int n) {
  chk_assert(nc && nc->tls, -1);
  auto *p = static_cast<const unsigned char *>(data);
  int put = 0;
  uint64_t start = os_clock_ms();
  while (put < n) {
    int r = mbedtls_ssl_write(&nc->tls->ssl, p + put, size_t(n - put));
    if (r > 0) {
      put += r;
      continue;
    }
    if (r < 0) {
      SSL_LOG(LOG2_VERB, "mbedtls_ssl_write = %d\n", r);
      if (nc->err.code == 0) ERRP_SET(&nc->err, VERR_NET_IO_ERROR, "TLS write failed: %s", err_text(r).c_str());
      return -1;
    }
    if (os_clock_ms() - start >= uint64_t(nc->timeout_ms > 0 ? nc->timeout_ms : 0)) {
      ERRP_SET(&nc->err, VERR_TIMEOUT, NULL);
      break;
    }
  }
  return put;
}

// Must run while nc still exists, because the close notice is sent through it. The notice is
// skipped once the peer has closed. nc->tls is not cleared here, so the connection must not use it
// afterwards.
void ssl_session_free(ssl_cli_ctx *session) {
  if (!session) return;
  if (session->nc && !session->nc->peer_closed) mbedtls_ssl_close_notify(&session->ssl);
  mbedtls_ssl_free(&session->ssl);
  os_free(session);
}

const char *ssl_session_cipher(const ssl_cli_ctx *session) {
  if (!session) return "";
  const char *c = mbedtls_ssl_get_ciphersuite(&session->ssl);
  return c ? c : "";
}

// The steps form one else-if chain, so any failure falls through to the common release at the end.
// The key file is read without a password. The caller owns the result and frees it with
// ssl_srv_conf_free.
ssl_cli_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file) {
  chk_assert(cert_file && key_file, nullptr);
  auto *c = new ssl_cli_conf;
  conf_init(c);
  static const char pers[] = "qxsd_srv";
  int r;
  if (mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy,
                            reinterpret_cast<const unsigned char *>(pers), strlen(pers)) != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_ctr_drbg_seed failed");
  } else if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_ssl_config_defaults failed");
  } else if (mbedtls_x509_crt_parse_file(&c->cert, cert_file) != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_x509_crt_parse_file %s failed", cert_file);
  } else if (mbedtls_pk_parse_keyfile(&c->key, key_file, nullptr) != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_pk_parse_keyfile %s failed", key_file);
  } else {
    mbedtls_ssl_conf_min_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
    if (c->cert.next) mbedtls_ssl_conf_ca_chain(&c->conf, c->cert.next, nullptr);
    if ((r = mbedtls_ssl_conf_own_cert(&c->conf, &c->cert, &c->key)) != 0) {
      SSL_LOG(LOG2_ERR, "mbedtls_ssl_conf_own_cert returned %d", r);
    } else {
      mbedtls_ssl_conf_ciphersuites(&c->conf, mbedtls_ssl_list_ciphersuites());
      // Clients are not asked for a certificate.
      mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
      return c;
    }
  }
  conf_release(c);
  return nullptr;
}

void ssl_srv_conf_free(ssl_cli_conf *conf) { conf_release(conf); }

// Unlike ssl_cli_connect3 it stores the session in nc->tls itself. It takes no handshake lock, as
// the suite list of a server configuration is not changed after ssl_srv_conf_new. On failure it
// frees the session and leaves nc's procs and tls as they were.
ssl_cli_ctx *ssl_srv_new(ssl_cli_conf *conf, net_conn *nc) {
  chk_assert(conf && nc, nullptr);
  auto *s = static_cast<ssl_cli_ctx *>(os_malloc(sizeof(ssl_cli_ctx)));
  if (!s) return nullptr;
  mbedtls_ssl_init(&s->ssl);
  s->nc = nc;
  int r = mbedtls_ssl_setup(&s->ssl, &conf->conf);
  if (r != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_ssl_setup returned %d", r);
    mbedtls_ssl_free(&s->ssl);
    os_free(s);
    return nullptr;
  }
  mbedtls_ssl_session_reset(&s->ssl);
  mbedtls_ssl_set_bio(&s->ssl, nc, bio_send, bio_recv, nullptr);
  // A want-read or want-write result means the handshake is unfinished, not failed, so it is
  // resumed.
  do {
    r = mbedtls_ssl_handshake(&s->ssl);
  } while (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE);
  if (r != 0) {
    SSL_LOG(LOG2_ERR, "mbedtls_ssl_handshake eno=%d err=[%s]", r, err_text(r).c_str());
    mbedtls_ssl_free(&s->ssl);
    os_free(s);
    return nullptr;
  }
  SSL_LOG(LOG2_VERB, "Proto=[%s] Cipher=[%s]", mbedtls_ssl_get_version(&s->ssl), mbedtls_ssl_get_ciphersuite(&s->ssl));
  nc->tls = s;
  net_conn_set_procs(nc, ssl_recv_proc, ssl_send_proc);
  return s;
}

// Has the signature that mbedtls_ssl_conf_dbg expects. The level is ignored, so each message is
// logged as debug.
void my_debug(void *ctx, int level, const char *file, int line, const char *text) {
  (void)ctx;
  (void)level;
  SSL_LOG(LOG2_DBG, "%s:%04d: %s", file, line, text);
}

void mbedtls_ssl_ciphersuite_dump(void) {
  for (const int *id = mbedtls_ssl_list_ciphersuites(); *id; id++)
    LOG2_PRINTF(LOG2_DBG, "tag", "[%s]", mbedtls_ssl_get_ciphersuite_name(*id));
}

// Key generation, padding and blinding need bytes nobody can predict: the
// kernel's source, never the time-seeded generator.
int rsa_default_rng(void *ctx, unsigned char *buf, size_t n) {
  (void)ctx;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // runs until the buffer is full.
  while (n) {
    ssize_t got = getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      SSL_LOG(LOG2_ERR, "getrandom failed: %s", strerror(errno));
      return MBEDTLS_ERR_RSA_RNG_FAILED;
    }
    buf += got;
    n -= (size_t)got;
  }
  return 0;
}

// Builds the block 00 02, random padding, 00, data and encrypts it in place. *out_len is the
// capacity on entry and the key length k on success. in must not overlap out, which is overwritten
// before the data is copied.
int rsa_v15_pub_encrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len, const unsigned char *in,
                        size_t n) {
  chk_assert(rsa && out && out_len && (in || !n), -1);
  size_t k = mbedtls_rsa_get_len(rsa);
  // 11 is 3 fixed bytes plus at least 8 of padding, so a 256-byte key takes at most 245 bytes of
  // data.
  if (k < 11 || n > k - 11 || *out_len < k) return -1;
  out[0] = 0;
  out[1] = 2;
  // For k = 256 and n = 16, pad is 237, the separator is at 239 and the data fills 240 to 255.
  size_t pad = k - n - 3;
  // Non-zero random padding bytes.
  if (rsa_default_rng(nullptr, out + 2, pad) != 0) return MBEDTLS_ERR_RSA_RNG_FAILED;
  // A zero inside the padding would be taken for the separator on decryption and shift the data,
  // so each one is drawn again.
  for (size_t i = 0; i < pad; i++)
    while (!out[2 + i])
      if (rsa_default_rng(nullptr, out + 2 + i, 1) != 0) return MBEDTLS_ERR_RSA_RNG_FAILED;
  out[2 + pad] = 0;
  if (n) memcpy(out + 3 + pad, in, n);
  int r = mbedtls_rsa_public(rsa, out, out);
  if (r != 0) return r;
  *out_len = k;
  return 0;
}

// Undoes rsa_v15_priv_encrypt with the public key. out must have room for k bytes although the
// data is shorter. Bad padding gives -1, an RSA failure the mbedTLS code, and *out_len changes
// only on success.
int rsa_v15_pub_decrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len, const unsigned char *in,
                        size_t n) {
  chk_assert(rsa && out && out_len && in, -1);
  size_t k = mbedtls_rsa_get_len(rsa);
  if (n != k || *out_len < k) return -1;
  // The raw block goes to a separate buffer, so out receives nothing until the padding has been
  // checked.
  unsigned char *blk = static_cast<unsigned char *>(os_malloc(k));
  if (!blk) return -1;
  int r = mbedtls_rsa_public(rsa, in, blk);
  int rc = -1;
  if (r != 0) {
    rc = r;
  } else if (blk[0] == 0 && blk[1] == 1) {
    size_t i = 2;
    while (i < k && blk[i] == 0xFF) i++;
    // The run of FF must end in a zero after at least 8 bytes. With k = 256 and 32 data bytes, 221
    // bytes of FF put the zero at 223, and 256 - 223 - 1 gives 32 again.
    if (i < k && blk[i] == 0 && i - 2 >= 8) {
      *out_len = k - i - 1;
      memcpy(out, blk + i + 1, *out_len);
      rc = 0;
    }
  }
  os_free(blk);
  return rc;
}

// Same layout and limits as rsa_v15_pub_encrypt, but with type 1 and fixed FF padding, so equal
// input gives equal output under one key.
int rsa_v15_priv_encrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len, const unsigned char *in,
                         size_t n) {
  chk_assert(rsa && out && out_len && (in || !n), -1);
  size_t k = mbedtls_rsa_get_len(rsa);
  if (k < 11 || n > k - 11 || *out_len < k) return -1;
  out[0] = 0;
  out[1] = 1;
  size_t pad = k - n - 3;
  memset(out + 2, 0xFF, pad);
  out[2 + pad] = 0;
  if (n) memcpy(out + 3 + pad, in, n);
  // The random source is used for blinding the private-key operation and does not affect the
  // result.
  int r = mbedtls_rsa_private(rsa, rsa_default_rng, nullptr, out, out);
  if (r != 0) return r;
  *out_len = k;
  return 0;
}

// Counterpart of rsa_v15_pub_encrypt, with the same size rules and results as rsa_v15_pub_decrypt.
int rsa_v15_priv_decrypt(mbedtls_rsa_context *rsa, unsigned char *out, size_t *out_len, const unsigned char *in,
                         size_t n) {
  chk_assert(rsa && out && out_len && in, -1);
  size_t k = mbedtls_rsa_get_len(rsa);
  if (n != k || *out_len < k) return -1;
  unsigned char *blk = static_cast<unsigned char *>(os_malloc(k));
  if (!blk) return -1;
  int r = mbedtls_rsa_private(rsa, rsa_default_rng, nullptr, in, blk);
  int rc = -1;
  if (r != 0) {
    rc = r;
  } else if (blk[0] == 0 && blk[1] == 2) {
    // The padding is random and non-zero, so the first zero ends it; later zeros belong to the
    // data.
    size_t i = 2;
    while (i < k && blk[i] != 0) i++;
    if (i < k && i - 2 >= 8) {
      *out_len = k - i - 1;
      memcpy(out, blk + i + 1, *out_len);
      rc = 0;
    }
  }
  os_free(blk);
  return rc;
}
