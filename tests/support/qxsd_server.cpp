/*
 * Plays a qxsd server for tests: LoopServer hands a connection to Serve(), which reads framed
 * requests, checks them against a table of forms, records them and answers from real files below a
 * served root. A connection's state sits in a QxsdCtx; once registered in ctxs_ it outlives the
 * connection, and a later one can switch to it. The records are shared between connection threads
 * and the test's getters under mu_. Replies are built by send_reply, which keeps the last frame
 * for replay and can send it a byte at a time.
 */
#include "qxsd_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "libpack/pack_ex.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "libpwd/libpwd.h"
#include "libqxsd/blobmsg.h"

namespace qxtest {

// The state a resumed connection takes over: open files, the packer, the
// hashing and counting contexts, the count of requests and the last reply.
struct QxsdCtx {
  // Maps the number given to the client to the system's descriptor. Requests name files by the
  // former, so a raw descriptor of the test process is not reachable by guessing.
  std::map<int64_t, int> fds;
  std::map<int64_t, std::string> dirs;  // listing text per open directory
  // Shared by open files and directory listings and only ever raised, so an id is not reused
  // within a context and the two maps cannot hold the same one.
  int64_t next_fd = 3;
  zcomp pk{};
  file_hash *hash = nullptr;
  file_bcount *bcount = nullptr;
  // The hash and count frames both get the address of this field as their handle, and their read
  // callbacks load the descriptor through it. The context must therefore outlive the frames, and
  // opening either one sets the descriptor for both.
  int hash_fd = -1;
  // Set by code 10109 and used by 10108: -1 means not set yet, 0 to 255 is the byte to write, and
  // 256 asks for random bytes.
  int fill_byte = -1;
  // The frames keep a pointer to their error record for as long as they live.
  errp_t hash_err{}, bcount_err{};
  uint64_t idx = 0;
  // The whole frame with its four leading bytes, so that code 105 can send it again unchanged.
  std::vector<unsigned char> last_reply;
  // Decides who closes the context: Serve() at the end of its connection while this is false, the
  // destructor of QxsdServer through ctxs_ once it is true.
  bool registered = false;
  uint64_t addr = 0;
  // Starts with the "none" packer, so reads and writes work before the client picks a compressor
  // with code 10001.
  QxsdCtx() {
    snprintf(pk.name, sizeof pk.name, "none");
    zcomp_open_ex(&pk);
  }
  // The frames go first, because they read through descriptors that the loop then closes. Needs
  // that no connection is using the context any more.
  void close_all() {
    if (hash) file_hash_close(hash);
    if (bcount) file_bcount_close(bcount);
    hash = nullptr;
    bcount = nullptr;
    for (auto &kv : fds) ::close(kv.second);
    fds.clear();
    zcomp_close(&pk);
  }
};

namespace {

// Starts the reply table with errno and errno_str; a command's own fields are appended after them.
// The buffer is freed with the object, so the bytes must be copied or sent before it goes.
struct Reply {
  blob_buf b{};
  Reply(int eno, const char *msg) {
    blob_buf_reset(&b, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u32(&b, "errno", (uint32_t)eno);
    blobmsg_add_string(&b, "errno_str", msg);
  }
  ~Reply() { blob_buf_release(&b); }
};

// With a delay set, each byte is its own send followed by a sleep, so the client gets the reply in
// pieces. At 5 ms, a frame of 100 bytes takes at least half a second.
bool write_out(int fd, const unsigned char *p, size_t n, int trickle_ms) {
  if (trickle_ms <= 0) return LoopServer::WriteAll(fd, p, n);
  for (size_t i = 0; i < n; i++) {
    if (!LoopServer::WriteAll(fd, p + i, 1)) return false;
    usleep((useconds_t)trickle_ms * 1000);
  }
  return true;
}

bool send_reply(int fd, int level, int cmd, Reply &r, std::vector<unsigned char> *keep, int trickle_ms) {
  blob_attr *t = blob_buf_head(&r.b);
  std::vector<unsigned char> out = {'Q', 'X', (unsigned char)level, (unsigned char)cmd};
  // The padded length is copied, as the receiver rounds the length in the header up to a multiple
  // of four, just as Serve() does for requests.
  out.insert(out.end(), (const unsigned char *)t, (const unsigned char *)t + blob_pad_len(t));
  // Stored before sending, so a reply that is lost because the connection broke can still be
  // fetched with code 105.
  if (keep) *keep = out;
  return write_out(fd, out.data(), out.size(), trickle_ms);
}

// Keeps a client path inside the served directory.
bool safe_path(const std::string &root, const char *p, std::string &out) {
  std::string s = p ? p : "";
  size_t i = 0;
  // Looks at one component between slashes at a time. Only a component that is exactly ".." is
  // refused: "a/../b" fails, "a..b" passes. The <= lets the part after the last slash be checked
  // too.
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    if (s.compare(i, j - i, "..") == 0) return false;
    i = j + 1;
  }
  while (!s.empty() && s[0] == '/') s.erase(0, 1);
  // Leading slashes are gone by now, so "/x" and "x" both give root + "/x", and an empty path
  // gives the root itself.
  out = root + "/" + s;
  return true;
}

// Dotted version compare: a >= b.
bool ver_ge(const std::string &a, const char *b) {
  // Parts that are missing count as 0, so "1.5" equals "1.5.0". Comparing numbers and not text
  // makes "1.10.0" newer than "1.9.9".
  int x[3] = {0, 0, 0}, y[3] = {0, 0, 0};
  sscanf(a.c_str(), "%d.%d.%d", &x[0], &x[1], &x[2]);
  sscanf(b, "%d.%d.%d", &y[0], &y[1], &y[2]);
  for (int i = 0; i < 3; i++)
    if (x[i] != y[i]) return x[i] > y[i];
  return true;
}

// Turns the fields of a request into text for last_request(): a line "name=value" for strings and
// integers, and "name:bin=length" for other types, whose bytes are left out.
std::string fields_text(const unsigned char *data, size_t len) {
  std::string out;
  const blob_attr *a = (const blob_attr *)data;
  const unsigned char *end = data + len;
  // This also runs on requests that form_fault refused, so it stops at the first attribute that
  // would reach past the end. A padded length below 4 stops it as well, since the step to the next
  // attribute would not get past the header.
  while ((const unsigned char *)a + 4 <= end && blob_pad_len(a) >= 4 &&
         (const unsigned char *)a + blob_pad_len(a) <= end) {
    std::string name = blobmsg_name(a);
    switch (blobmsg_type_of(a)) {
      case BLOBMSG_TYPE_STRING: out += name + "=" + blobmsg_get_string(a) + "\n"; break;
      case BLOBMSG_TYPE_INT32: out += name + "=" + std::to_string(blobmsg_get_i32(a)) + "\n"; break;
      case BLOBMSG_TYPE_INT64: out += name + "=" + std::to_string(blobmsg_get_i64(a)) + "\n"; break;
      default: out += name + ":bin=" + std::to_string(blobmsg_data_len(a)) + "\n"; break;
    }
    a = blob_next(a);
  }
  return out;
}

// The request forms: field names and types, in the order sent.
enum : int { FS = 4, FB = 3, F32 = 6, F64 = 5 };
// One command and the exact list of fields its request must carry; the int is the blobmsg type
// number that goes on the wire.
struct Form {
  int cmd;
  std::vector<std::pair<const char *, int>> fields;
};
// form_fault compares by position, so a new field must be added here at the place where the client
// sends it. The table is built on the first call, which the language makes safe for several
// connection threads at once.
const std::vector<Form> &forms() {
  static const std::vector<Form> f = {
      {1, {{"user", FS}, {"passwd", FS}}},
      {2, {}},
      {3, {{"param", FS}}},
      {4, {{"param", FS}}},
      {5, {{"path", FS}}},
      {6, {{"path", FS}}},
      {7, {{"path", FS}}},
      {8, {{"fd", F64}, {"cmd", F32}, {"data", FB}, {"olen", F32}}},
      {9, {{"path", FS}, {"name", FS}, {"flags", F32}, {"len", F32}, {"data", FB}}},
      {10, {{"path", FS}, {"mode", F64}}},
      {11, {{"fd", F64}}},
      {12, {{"fd", F64}, {"len", F32}}},
      {13, {{"fd", F64}, {"flags", F32}, {"len", F32}, {"data", FB}}},
      {14, {{"fd", F64}}},
      {15, {{"fd", F64}, {"offset", F64}, {"mode", F64}}},
      {16, {{"fd", F64}, {"len", F64}}},
      {19, {{"fd", F64}}},
      {20, {{"fd", F64}, {"cmd", F32}, {"len", F32}, {"data", FB}}},
      {21, {{"fd", F64}}},
      {22, {{"fd", F64}, {"time_access", F64}, {"time_write", F64}, {"time_create", F64}}},
      {23, {{"fd", F64}, {"type", F32}, {"offset", F64}, {"len", F64}}},
      {24, {{"path", FS}, {"desire_access", F32}, {"share_mode", F32}, {"sec_attrib", FS}, {"creat_disp", F32},
            {"flag_attrib", F32}, {"temp_handle", F64}}},
      {25, {{"path", FS}, {"flag", F32}, {"mode", F32}}},
      {26, {{"fd", F64}}},
      {27, {{"fd", F64}, {"time_access", F64}, {"time_write", F64}, {"time_create", F64}, {"time_access_ns", F32},
            {"time_write_ns", F32}, {"time_create_ns", F32}}},
      {28, {{"path", FS}}},
      {29, {{"fd", F64}, {"len", F32}, {"offset", F64}}},
      {30, {{"fd", F64}, {"flags", F32}, {"len", F32}, {"offset", F64}, {"data", FB}}},
      {41, {{"path", FS}, {"pattern", FS}}},
      {42, {{"fd", F64}, {"len", F32}}},
      {43, {{"fd", F64}}},
      {44, {{"fd", F64}, {"len", F32}}},
      {45, {{"path", FS}, {"pattern", FS}, {"flag", F32}}},
      {50, {{"fd", F64}, {"mode", F32}, {"len", F32}, {"offset", F64}}},
      {90, {{"user", FS}, {"ver", F32}}},
      {91, {{"lkey", FS}}},
  };
  return f;
}

// The first byte is widened to unsigned before the shift: 0x80 shifted by 24 does not fit a signed
// int, and bit 31 is a flag that must survive.
uint32_t be32(const unsigned char *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Checks a request frame byte by byte against its command's form, without
// the client's blob code; gives the fault, or "" for a good request.
std::string form_fault(const unsigned char *head, const std::vector<unsigned char> &body) {
  if (head[2] != 1) return "version byte " + std::to_string(head[2]);
  int cmd = head[3];
  const Form *form = nullptr;
  for (const Form &f : forms())
    if (f.cmd == cmd) form = &f;
  if (!form) return "unknown command " + std::to_string(cmd);
  uint32_t w = be32(body.data());
  // A header word holds a flag in bit 31, the type in the next 7 bits and the length in the low
  // 24. The top level must have the flag clear and type 2: 0x02000018 is a table of 24 bytes.
  if (w >> 31 || ((w >> 24) & 0x7f) != 2) return "top level is not a plain table";
  // The length includes the header word itself, so the first attribute starts at 4, and the
  // offsets below count from the start of the body.
  size_t raw = w & 0xffffff, at = 4;
  size_t k = 0;
  while (at < raw) {
    if (raw - at < 4) return "attribute header cut";
    uint32_t h = be32(&body[at]);
    size_t alen = h & 0xffffff;
    int type = (h >> 24) & 0x7f;
    if (!(h >> 31)) return "attribute without a name";
    // An attribute needs at least 7 bytes: 4 of header, 2 of name length and the name's
    // terminator.
    if (alen < 7 || at + alen > raw) return "attribute length " + std::to_string(alen);
    size_t nlen = size_t(body[at + 4]) << 8 | body[at + 5];
    // Two length bytes, the name and its terminator, rounded up to a multiple of 4. For "fd" that
    // is 2 + 2 + 1 = 5, so 8; with the header word and a 64-bit value the attribute is 4 + 8 + 8 =
    // 20 bytes.
    size_t hdr = (nlen + 6) & ~size_t(3);
    // The order matters: the name must be known to fit inside the attribute before its terminator
    // is read at an offset that comes from the request.
    if (nlen == 0 || 7 + nlen > alen || body[at + 6 + nlen] != 0 || 4 + hdr > alen) return "bad field name";
    for (size_t i = at + 6 + nlen; i < at + 4 + hdr; i++)
      if (body[i]) return "name padding not zero";
    std::string name((const char *)&body[at + 6], nlen);
    size_t plen = alen - 4 - hdr;
    const unsigned char *pl = &body[at + 4 + hdr];
    // Tested before the form is indexed with k, so a request with too many fields cannot read past
    // the list.
    if (k >= form->fields.size()) return "extra field " + name;
    if (name != form->fields[k].first || type != form->fields[k].second)
      return "field " + std::to_string(k) + " is " + name + "/" + std::to_string(type) + ", want " +
             form->fields[k].first + "/" + std::to_string(form->fields[k].second);
    if ((type == F32 && plen != 4) || (type == F64 && plen != 8)) return "integer " + name + " of wrong size";
    if (type == FS && (plen == 0 || pl[plen - 1] != 0)) return "string " + name + " without its terminator";
    // The length in the header leaves out the padding: 13 bytes take up 16, and the last 3 must be
    // zero.
    size_t pad = (alen + 3) & ~size_t(3);
    for (size_t i = at + alen; i < at + pad && i < body.size(); i++)
      if (body[i]) return "padding of " + name + " not zero";
    at += pad;
    k++;
  }
  // A request that ended early leaves k at the first field not seen, which is the one named in the
  // fault.
  if (k != form->fields.size()) return "missing field " + std::string(form->fields[k].first);
  return "";
}

// Turns the protocol's mode bits into open flags. 0x4 is read and write and wins over 0x2, write
// only; with neither, the file is opened for reading. 0x8 creates and 0x20 truncates, so 0x2a
// opens for writing, creating the file or emptying it.
int posix_flags(int64_t mode) {
  int f = (mode & 0x4) ? O_RDWR : (mode & 0x2) ? O_WRONLY : O_RDONLY;
  if (mode & 0x8) f |= O_CREAT;
  if (mode & 0x20) f |= O_TRUNC;
  return f;
}

}  // namespace

QxsdServer::QxsdServer(QxsdServerConf conf) : conf_(std::move(conf)) {
  // Must come before the LoopServer is made, since its thread can call Serve() at once. The
  // configuration is in place by then too, and Serve() reads it without a lock.
  zcomp_init();
  srv_ = std::make_unique<LoopServer>([this](int fd, LoopServer &s) { Serve(fd, s); }, conf_.addr.c_str());
}

QxsdServer::~QxsdServer() {
  // Joins the connection threads, so the refusals can be read and the registered contexts closed
  // below without the lock and with no one using them.
  Stop();
  for (auto &r : refusals_) fprintf(stderr, "qxsd test server refused: %s\n", r.c_str());
  for (auto &kv : ctxs_) kv.second->close_all();
}
void QxsdServer::Stop() {
  if (srv_) srv_->Stop();
}

// Counts the requests since the last clear_counts(), including those that were refused, dropped or
// answered with an injected failure, as Serve() records the command before it decides on these.
int QxsdServer::count(int cmd) const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (int c : cmds_) n += c == cmd;
  return n;
}
std::vector<int> QxsdServer::commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return cmds_;
}
std::string QxsdServer::last_user_ctl() const {
  std::lock_guard<std::mutex> g(mu_);
  return user_ctl_;
}
// The text of code 11 as the client sent it, while last_user_ctl() gives it with the wrapped
// values opened.
std::string QxsdServer::last_user_ctl_raw() const {
  std::lock_guard<std::mutex> g(mu_);
  return user_ctl_raw_;
}
// Gives "" for a command not seen yet, and also for one whose last request had no fields. A
// dropped request is not stored here, though count() includes it.
std::string QxsdServer::last_request(int cmd) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = requests_.find(cmd);
  return it == requests_.end() ? "" : it->second;
}
// Commands 8 and 20 store under the same code numbers, so the later of the two is returned.
std::string QxsdServer::last_ctl_text(int code) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = ctl_texts_.find(code);
  return it == ctl_texts_.end() ? "" : it->second;
}
std::vector<std::string> QxsdServer::refusals() const {
  std::lock_guard<std::mutex> g(mu_);
  return refusals_;
}
int QxsdServer::drops() const {
  std::lock_guard<std::mutex> g(mu_);
  return drops_;
}
// Clears just the list of commands; the stored requests, control texts, refusals and the number of
// drops stay.
void QxsdServer::clear_counts() {
  std::lock_guard<std::mutex> g(mu_);
  cmds_.clear();
}

// Serves one connection until the client leaves, an exit request or a drop comes, a send fails or
// the server stops. Each round reads a frame, records it, and then picks one branch that sends the
// reply and leaves its success in sent.
void QxsdServer::Serve(int fd, LoopServer &srv) {
  const QxsdServerConf &cf = conf_;
  // Without a configured user no login is needed.
  bool logged_in = cf.user.empty();
  std::string cert;
  std::shared_ptr<QxsdCtx> own = std::make_shared<QxsdCtx>();
  // The context that requests work on. Codes 104 and 105 point it at a registered one, while own
  // keeps the connection's first context so that the end of this method can close it.
  std::shared_ptr<QxsdCtx> cur = own;
  std::string lkey;
  std::vector<unsigned char> body, tmp;
  for (;;) {
    unsigned char head[8];
    if (!LoopServer::ReadN(fd, head, 8, srv)) break;
    if (head[0] != 'Q' || head[1] != 'X') break;
    int cmd = head[3];
    uint32_t raw = blob_be32(head + 4) & BLOB_ATTR_LEN_MASK;
    // The length counts the 4 header bytes that are already read. A length of 21 gives a pad of
    // 24, so 20 more bytes follow.
    uint32_t pad = (raw + 3) & ~3u;
    if (pad < 4) break;
    body.assign(pad, 0);
    // Puts the header word back in front, as form_fault works on the whole table.
    memcpy(body.data(), head + 4, 4);
    if (pad > 4 && !LoopServer::ReadN(fd, body.data() + 4, pad - 4, srv)) break;
    std::string fault = form_fault(head, body);
    // A bad form is only noted here; the request still goes through the drop logic and gets errno
    // 22 further down, and the connection stays open.
    if (!fault.empty()) {
      std::lock_guard<std::mutex> g(mu_);
      refusals_.push_back("cmd=" + std::to_string(cmd) + " " + fault);
    }
    bool drop = false, inject = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      cmds_.push_back(cmd);
      // The counter is a member, so matching requests are counted over all connections, and the
      // equality makes the drop happen once. With drop_at 3 and drop_cmd 12, the third command 12
      // is lost; a negative drop_cmd matches any command. The counter moves only when the tests
      // before it hold.
      if (cf.drop_at > 0 && (cf.drop_cmd < 0 || cf.drop_cmd == cmd) && ++drop_seen_ == cf.drop_at) drop = true;
      // Works like the drop above but with its own counter, which also advances for a request that
      // is being dropped.
      if (cf.fail_at > 0 && (cf.fail_cmd < 0 || cf.fail_cmd == cmd) && ++fail_seen_ == cf.fail_at) inject = true;
      if (drop) drops_++;
    }
    if (drop) break;
    // Raised after the drop test, so a request lost with its connection is not in the index that
    // code 103 reports. A client that reconnects can tell from it whether its last request was
    // handled.
    cur->idx++;
    if (cmd == 2) break;  // exit: no reply
    const unsigned char *data = body.data() + 4;
    size_t len = raw - 4;
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_[cmd] = fields_text(data, len);
    }
    // Looks up one field by name and type. A null result lets str, i64 and i32 fall back to "" or
    // the caller's default, often -1, so that a missing field is refused by the range checks.
    auto get = [&](const char *name, int type) -> blob_attr * {
      blobmsg_policy p[] = {{name, type}};
      blob_attr *a[1];
      if (blobmsg_match(p, 1, a, data, len) < 0) return nullptr;
      return a[0];
    };
    auto str = [&](const char *name) -> std::string {
      blob_attr *a = get(name, BLOBMSG_TYPE_STRING);
      return a ? blobmsg_get_string(a) : "";
    };
    auto i64 = [&](const char *name, int64_t def) -> int64_t {
      blob_attr *a = get(name, BLOBMSG_TYPE_INT64);
      return a ? blobmsg_get_i64(a) : def;
    };
    auto i32 = [&](const char *name, int32_t def) -> int32_t {
      blob_attr *a = get(name, BLOBMSG_TYPE_INT32);
      return a ? blobmsg_get_i32(a) : def;
    };
    // Gives the system's descriptor for the request's "fd", or -1 for an unknown id; ids start at
    // 3, so the default of -1 cannot match.
    auto file = [&]() -> int {
      auto it = cur->fds.find(i64("fd", -1));
      return it == cur->fds.end() ? -1 : it->second;
    };
    // Like ok below, this captures cur by reference: once code 104 has switched contexts, the
    // reply is kept in the resumed one.
    auto fail = [&](int eno, const char *msg) {
      Reply r(eno, msg);
      return send_reply(fd, cf.level, cmd, r, &cur->last_reply, cf.trickle_ms);
    };
    auto ok = [&](auto &&fill) {
      Reply r(0, "");
      fill(r.b);
      return send_reply(fd, cf.level, cmd, r, &cur->last_reply, cf.trickle_ms);
    };
    auto none = [](blob_buf &) {};
    bool sent = true;
    // The order of the branches is part of the behaviour: a bad form wins over an injected
    // failure, and both win over the command itself. The login commands come before the login
    // test, as they must work without one.
    if (!fault.empty()) {
      sent = fail(22, ("request refused for its form: " + fault).c_str());
    } else if (inject) {
      sent = fail(cf.fail_errno, cf.fail_text.c_str());
    } else if (cmd == 1) {
      std::string u = str("user"), p = str("passwd");
      char form[64];
      // The client sends a derived form of the password, so the configured one is put through the
      // same function and the results are compared.
      libpwd_sha_passwd(cf.password.c_str(), form, sizeof form);
      if (cf.user.empty() || (u == cf.user && p == form)) {
        logged_in = true;
        sent = ok([](blob_buf &b) { blobmsg_add_u32(&b, "os_type", 0); });
      } else {
        sent = fail(1, "Wrong user or password");
      }
    } else if (cmd == 90) {
      // A new challenge for each request, 256 random hex digits. It is held for this connection
      // until a command 91 uses it.
      std::mt19937 rng(std::random_device{}());
      cert.clear();
      for (int i = 0; i < 256; i++) cert += "0123456789abcdef"[rng() % 16];
      sent = ok([&](blob_buf &b) {
        blobmsg_add_u32(&b, "ver", 1);
        blobmsg_add_string(&b, "cert", cert.c_str());
      });
    } else if (cmd == 91) {
      char key[41];
      // Both sides derive the key from user, password and challenge, so the client proves that it
      // knows the password without sending it.
      libpwd_build_key(cf.user.c_str(), cf.password.c_str(), cert.c_str(), key, sizeof key);
      if (!cert.empty() && str("lkey") == key) {
        // Kept for the rest of the connection, because code 11 opens wrapped values with it.
        lkey = key;
        logged_in = true;
        sent = ok(none);
      } else {
        sent = fail(1, "Wrong user or password");
      }
      // Cleared after a match and after a failure alike, so another attempt needs a new command 90
      // first.
      cert.clear();
    } else if (!logged_in) {
      // The branches below are reached only after a login or when no user is configured.
      sent = fail(1, "login required");
    } else if (cmd == 4) {
      std::string info = cf.info_prefix + "ver=[" + cf.version + "]\nplat=[" + cf.plat + "]\narch=[x86_64]\nbit=[64]\norder=[le]\n"
                         "is_root=[0]\nlog_file=[/tmp/qxsd.log]\n";
      sent = ok([&](blob_buf &b) { blobmsg_add_string(&b, "info", info.c_str()); });
    } else if (cmd == 20) {
      int code = i32("cmd", 0);
      blob_attr *d = get("data", BLOBMSG_TYPE_BINARY);
      // The argument ends at the first NUL or at the end of the data, whichever comes first, so
      // the field may come with or without a terminator.
      std::string arg = d ? std::string((const char *)blobmsg_data(d), strnlen((const char *)blobmsg_data(d), blobmsg_data_len(d))) : "";
      {
        std::lock_guard<std::mutex> g(mu_);
        ctl_texts_[code] = arg;
      }
      if (code == 10036 || code == 10037) {
        // path <tab> flag: remove a directory or a file by path.
        size_t tab = arg.rfind('\t');
        std::string path;
        if (tab == std::string::npos || !safe_path(cf.root, arg.substr(0, tab).c_str(), path)) {
          sent = fail(13, "path outside the served directory");
        } else {
          int r = code == 10036 ? rmdir(path.c_str()) : unlink(path.c_str());
          sent = r == 0 ? ok(none) : fail(errno, strerror(errno));
        }
      } else if (code == 10038) {
        size_t tabs = std::count(arg.begin(), arg.end(), '\t');
        // Eight tabs mean nine values; their contents are not looked at.
        sent = tabs == 8 ? ok(none) : fail(22, "bad attribute record");
      } else if (code == 10039 || code == 10043) {
        // The attribute record: eight values; 10043 closes the file too.
        int v0 = 0, used = 0;
        unsigned x0 = 0, x1 = 0, u0 = 0, u1 = 0;
        unsigned long long t0 = 0, t1 = 0, t2 = 0;
        // The closing %n stores how many characters were used and does not count in n. Comparing
        // it with the size refuses a record with anything after the eighth value.
        int n = sscanf(arg.c_str(), "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u%n", &v0, &x0, &x1, &t0, &t1, &t2, &u0, &u1,
                       &used);
        auto it = cur->fds.find(i64("fd", -1));
        if (n != 8 || (size_t)used != arg.size()) {
          sent = fail(22, "bad attribute record");
        } else if (it == cur->fds.end()) {
          sent = fail(9, "bad fd");
        } else {
          if (code == 10043) {
            ::close(it->second);
            cur->fds.erase(it);
          }
          sent = ok(none);
        }
      } else if (code == 10001) {
        zcomp_close(&cur->pk);
        // Must stand before the name is set, as it would wipe it. The packer belongs to the
        // context, so the choice also holds for a connection that resumes it.
        memset(&cur->pk, 0, sizeof cur->pk);
        snprintf(cur->pk.name, sizeof cur->pk.name, "%s", arg.c_str());
        sent = zcomp_open_ex(&cur->pk) == 0 ? ok(none) : fail(22, "unknown compressor");
      } else if (code == 10002) {
        sent = cf.ping_unsupported ? fail(95, "cmd unsupported") : ok(none);
      } else if (code == 10100 || code == 10105) {
        sent = ok(none);
      } else {
        sent = fail(95, "ioctl unsupported");
      }
    } else if (cmd == 8) {
      int code = i32("cmd", 0);
      blob_attr *d = get("data", BLOBMSG_TYPE_BINARY);
      std::string arg = d ? std::string((const char *)blobmsg_data(d), strnlen((const char *)blobmsg_data(d), blobmsg_data_len(d))) : "";
      // A test can configure its own text for a code.
      auto over = cf.answers.find(code);
      // Sends the configured text with its terminator in place of p when there is one. The branch
      // has done its work by then, so only the reply changes. Codes 10110 and 10 reply through ok
      // and are not affected.
      auto answer = [&](const void *p, size_t n) {
        if (over != cf.answers.end()) {
          p = over->second.c_str();
          n = over->second.size() + 1;
        }
        return ok([&](blob_buf &b) { blobmsg_append(&b, BLOBMSG_TYPE_BINARY, "data", p, n); });
      };
      {
        std::lock_guard<std::mutex> g(mu_);
        ctl_texts_[code] = arg;
      }
      // May be -1, which is fine for the codes that name their file in the argument or need none.
      int h = file();
      if (code == 10006) {
        // path <tab> flags: the entry of one path as a long listing line.
        size_t tab = arg.rfind('\t');
        std::string path;
        struct stat st;
        if (tab == std::string::npos || !safe_path(cf.root, arg.substr(0, tab).c_str(), path)) {
          sent = fail(13, "path outside the served directory");
        } else if (stat(path.c_str(), &st) != 0) {
          sent = fail(errno, strerror(errno));
        } else {
          char line[8192];
          // The type column is 1 for a directory and 2 for anything else. The flags from the
          // request come back in the x= column, so a test can see that they arrived.
          snprintf(line, sizeof line, "%d\t%u\t%u\t%u\t%lld\t%lld\t%lld\t%lld\t%ld\t%ld\t%ld\t%llu\t%llu\t%llu\t%llu\t%lld\t%lld\tx=%s\t%s\n",
                   S_ISDIR(st.st_mode) ? 1 : 2, (unsigned)st.st_mode & 07777, (unsigned)st.st_uid, (unsigned)st.st_gid,
                   (long long)st.st_atime, (long long)st.st_mtime, (long long)st.st_ctime, (long long)st.st_size,
                   st.st_atim.tv_nsec, st.st_mtim.tv_nsec, st.st_ctim.tv_nsec, (unsigned long long)st.st_nlink,
                   (unsigned long long)st.st_dev, (unsigned long long)st.st_rdev, (unsigned long long)st.st_ino,
                   (long long)st.st_blksize, (long long)st.st_blocks, arg.substr(tab + 1).c_str(),
                   arg.substr(0, tab).c_str());
          sent = answer(line, strlen(line) + 1);
        }
      } else if (code == 10100) {
        std::string t = "disk-tool " + arg;
        sent = answer(t.c_str(), t.size() + 1);
      } else if (code == 10001 && cmd == 8) {
        // Eleven values: the argument's length, then 1 to 10.
        std::string t = std::to_string(arg.size());
        // The tenth value is -1099511627776, minus 2 to the 40th, which is lost if a client reads
        // it into 32 bits.
        for (int i = 1; i <= 10; i++) t += "\t" + std::to_string(i == 10 ? -(int64_t)1 << 40 : i);
        sent = answer(t.c_str(), t.size() + 1);
      } else if (code == 10009) {
        unsigned v = (unsigned)strtoul(arg.c_str(), nullptr, 16);
        char t[16];
        // Flips the low 16 bits so that the answer depends on the argument: "1234" gives "edcb".
        // The argument bad gets "zz" instead, which is not a hex number.
        snprintf(t, sizeof t, "%x", v == 0xbad ? 0 : v ^ 0xffff);
        sent = v == 0xbad ? answer("zz", 3) : answer(t, strlen(t) + 1);
      } else if (code == 10003) {
        // Echo: the argument repeated to 600 bytes, for capacity checks.
        std::string t;
        while (!arg.empty() && t.size() < 600) t += arg;
        // Whole copies can overshoot: a 7-byte argument is repeated 86 times to 602 bytes and cut
        // to 600. An empty argument gives an empty answer. No terminator is sent.
        t.resize(arg.empty() ? 0 : 600);
        sent = answer(t.data(), t.size());
      } else if (code == 10111) {
        // Shadow-copy mount: answers where the copy of the path is seen.
        std::string t = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\" + arg;
        sent = answer(t.c_str(), t.size());
      } else if (code == 10103) {
        unsigned long long hfd = 0;
        unsigned bits = 0, bs = 0, pool = 0;
        int used = 0;
        // Handle in hex, then bits, block size, pool and the saved state. For "3\t256\t4096\t0\t"
        // all 13 characters are used and the state is empty. If a value is missing, %n is not
        // reached and used stays 0.
        sscanf(arg.c_str(), "%llx\t%u\t%u\t%u\t%n", &hfd, &bits, &bs, &pool, &used);
        auto it = cur->fds.find((int64_t)hfd);
        // A context has one hash frame, so the old one is closed before hash_fd is pointed at
        // another file.
        if (cur->hash) file_hash_close(cur->hash);
        cur->hash = nullptr;
        cur->hash_fd = it == cur->fds.end() ? -1 : it->second;
        file_hash_param hp{};
        hp.mode = bits;
        hp.handle = &cur->hash_fd;
        hp.read = [](void *hd, void *buf, uint32_t n, uint64_t off) -> int64_t {
          // pread leaves the file position alone, so hashing does not disturb the plain reads and
          // writes on the same descriptor.
          return pread(*(int *)hd, buf, n, (off_t)off);
        };
        hp.end_limit = 0;
        hp.hash_bs = bs;
        hp.parallel = (uint8_t)pool;
        std::string state = used > 0 ? arg.substr((size_t)used) : "";
        // Without a state the frame starts afresh; otherwise it gets the client's text as the
        // state to go on from.
        hp.state = state.empty() ? nullptr : state.c_str();
        if (cur->hash_fd >= 0) cur->hash = file_hash_open(&hp, &cur->hash_err);
        sent = cur->hash ? answer("", 0) : fail(22, "cur->hash init failed");
      } else if (code == 10104 && cur->hash) {
        long long off = 0;
        unsigned n = 0;
        sscanf(arg.c_str(), "%lld\t%u", &off, &n);
        char text[8192] = "";
        // Hashes n bytes from the offset and sends back the frame's state as text, which the
        // client can hold on to between ranges.
        if (file_hash_cal(cur->hash, (uint64_t)off, n) < 0) {
          sent = fail(5, "cur->hash failed");
        } else {
          file_hash_get_ctx(cur->hash, text, sizeof text);
          sent = answer(text, strlen(text) + 1);
        }
      } else if (code == 10105 && cur->hash) {
        // All 64 bytes are sent whatever the size of the digest, and the buffer is zeroed first so
        // that the rest is not stray stack contents.
        uint8_t dg[64] = {0};
        int n = file_hash_get(cur->hash, (uint32_t)strtoul(arg.c_str(), nullptr, 10), dg, sizeof dg);
        sent = n < 0 ? fail(22, "no such digest") : answer(dg, sizeof dg);
      } else if (code == 10106) {
        unsigned long long hfd = 0;
        int bits = 0, pool = 0;
        unsigned bs = 0;
        int used = 0;
        // The same layout as for code 10103, but without the bits having a use here: the frame
        // gets block size, pool and state.
        sscanf(arg.c_str(), "%llx\t%d\t%u\t%d\t%n", &hfd, &bits, &bs, &pool, &used);
        auto it = cur->fds.find((int64_t)hfd);
        if (cur->bcount) file_bcount_close(cur->bcount);
        cur->bcount = nullptr;
        cur->hash_fd = it == cur->fds.end() ? -1 : it->second;
        file_bcount_param bp{};
        bp.handle = &cur->hash_fd;
        bp.read = [](void *hd, void *buf, uint32_t n, uint64_t off) -> int64_t {
          return pread(*(int *)hd, buf, n, (off_t)off);
        };
        bp.bs = bs;
        bp.use_pool = (uint8_t)pool;
        std::string state = used > 0 ? arg.substr((size_t)used) : "";
        bp.state = state.empty() ? nullptr : state.c_str();
        if (cur->hash_fd >= 0) cur->bcount = file_bcount_open(&bp, &cur->bcount_err);
        sent = cur->bcount ? answer("", 0) : fail(22, "count init failed");
      } else if (code == 10107 && cur->bcount) {
        long long off = 0;
        unsigned n = 0;
        sscanf(arg.c_str(), "%lld\t%u", &off, &n);
        // Static keeps 64 KiB off the stack, and thread_local keeps two connections from writing
        // to the same buffer. It holds the text of the previous call, hence the reset on the next
        // line.
        static thread_local char text[65536];
        text[0] = 0;
        if (file_bcount_cal(cur->bcount, (uint64_t)off, n) < 0) {
          sent = fail(5, "count failed");
        } else {
          file_bcount_get_ctx(cur->bcount, text, sizeof text);
          sent = answer(text, strlen(text) + 1);
        }
      } else if ((code == 10114 || code == 10115) && h >= 0 && d) {
        // One table serves all requests, since the callbacks capture nothing and get the
        // descriptor through the device pointer.
        static const file_chain_ops ops = {
            [](void *dv, void *buf, uint32_t n, uint64_t off) -> int64_t { return pread(*(int *)dv, buf, n, (off_t)off); },
            [](void *dv, void *buf, uint32_t n, uint64_t off) -> int64_t {
              return pwrite(*(int *)dv, buf, n, (off_t)off);
            },
            [](void *, errp_t *e) { errp_set(e, __FILE__, __LINE__, __func__, -1, "%s", strerror(errno)); }};
        int32_t cap = i32("olen", 0);
        // A negative size becomes 0 and a large one is cut to 64 MiB, so a request cannot ask for
        // more memory than that.
        std::vector<unsigned char> out((size_t)(cap > 0 ? std::min(cap, 64 << 20) : 0));
        errp_t e{};
        // Gives the callbacks an address to read the descriptor from; it has to live until the
        // chain call returns.
        int hd = h;
        int64_t n = code == 10114 ? file_chain_cpread_buf(&hd, &ops, blobmsg_data(d), (uint32_t)blobmsg_data_len(d),
                                                          out.data(), (uint32_t)out.size(), &e)
                                  : file_chain_cpwrite_buf(&hd, &ops, blobmsg_data(d), (uint32_t)blobmsg_data_len(d),
                                                           out.data(), (uint32_t)out.size(), &e);
        sent = n < 0 ? fail(5, errp_str(&e)) : answer(out.data(), (size_t)n);
      } else if (code == 10109) {
        unsigned long long hfd = 0;
        unsigned fill = 0, chunk = 0;
        sscanf(arg.c_str(), "%llx\t%u\t%u", &hfd, &fill, &chunk);
        // Only the fill value is kept; the writes of code 10108 find their file through the
        // request's own "fd".
        cur->fill_byte = (int)fill;
        sent = answer("", 0);
      } else if (code == 10108 && h >= 0 && cur->fill_byte >= 0) {
        long long off = 0;
        unsigned n = 0;
        sscanf(arg.c_str(), "%lld\t%u", &off, &n);
        std::vector<unsigned char> fillbuf(n, (unsigned char)cur->fill_byte);
        // 256 is outside the range of a byte and means random contents, which replace the zeros
        // that the cast above produced.
        if (cur->fill_byte == 256) {
          std::mt19937 rng(std::random_device{}());
          for (auto &ch : fillbuf) ch = (unsigned char)rng();
        }
        ssize_t w = n ? pwrite(h, fillbuf.data(), n, off) : 0;
        std::string t = std::to_string(w < 0 ? -1 : (long long)w);
        sent = w < 0 ? fail(errno, strerror(errno)) : answer(t.c_str(), t.size() + 1);
      } else if (code == 101) {
        {
          // The map and the address counter are shared by all connections. The map holds a shared
          // pointer, which is what keeps the context and its open files alive after this
          // connection ends.
          std::lock_guard<std::mutex> g(mu_);
          cur->registered = true;
          cur->addr = next_addr_++;
          ctxs_[cur->addr] = cur;
        }
        sent = answer("", 0);
      } else if (code == 102) {
        // Stays 0 until code 101 has run on this context.
        std::string t = std::to_string(cur->addr);
        sent = answer(t.c_str(), t.size() + 1);
      } else if (code >= 103 && code <= 107) {
        std::shared_ptr<QxsdCtx> x;
        // "0" stands for the connection's current context and is not looked up.
        if (arg != "0") {
          std::lock_guard<std::mutex> g(mu_);
          auto it = ctxs_.find(strtoull(arg.c_str(), nullptr, 10));
          if (it != ctxs_.end()) x = it->second;
        }
        // This request has already raised cur->idx, so for "0" one is taken off: as the sixth
        // request on the context it answers 5. Another context was not touched by it and gives its
        // index as it is.
        if (code == 103) {
          // The last index before this request on the own context.
          std::string t = std::to_string(x ? x->idx : cur->idx - 1);
          sent = (x || arg == "0") ? answer(t.c_str(), t.size() + 1) : fail(2, "no such context");
        } else if (!x) {
          sent = fail(2, "no such context");
        } else if (code == 104) {
          // From here on the connection uses the other context's files, listings, packer and
          // frames. The answer below already replaces that context's last reply.
          cur = x;
          sent = answer("", 0);
        } else if (code == 105) {
          cur = x;
          // Sent directly and not through ok, so the stored reply stays as it is and can be
          // fetched again. The frame carries the command byte of the request that it first
          // answered.
          sent = write_out(fd, cur->last_reply.data(), cur->last_reply.size(), cf.trickle_ms);
        } else if (code == 106) {
          sent = answer("0", 2);
        } else {
          sent = answer("", 0);
        }
      } else if (code == 11) {
        // user=/passwd= lines with wrapped values: unwrap them for the test.
        std::string out, line;
        // Runs one step past the end, so that a last line without a newline is handled like the
        // others.
        for (size_t i = 0; i <= arg.size(); i++) {
          if (i < arg.size() && arg[i] != '\n') {
            line += arg[i];
            continue;
          }
          size_t eq = line.find('=');
          if (eq != std::string::npos) {
            char plain[1024] = "";
            // If a value does not unwrap, the line is kept as it came. The key is empty unless the
            // client logged in with command 91.
            if (libpwd_unwrap(line.substr(eq + 1).c_str(), lkey.c_str(), plain, sizeof plain) == 0)
              line = line.substr(0, eq + 1) + plain;
          }
          out += line + "\n";
          line.clear();
        }
        {
          std::lock_guard<std::mutex> g(mu_);
          user_ctl_ = out;
          user_ctl_raw_ = arg;
        }
        sent = answer("", 0);
      } else if (code == 10050) {
        sent = answer("", 0);
      } else if (code == 10110) {
        sent = ok([&](blob_buf &b) {
          blobmsg_append(&b, BLOBMSG_TYPE_BINARY, "data", cf.hash_algo.c_str(), cf.hash_algo.size() + 1);
        });
      } else if (code == 10) {
        const char s[] = "allow_set_readonly=1\r\n";
        sent = ok([&](blob_buf &b) { blobmsg_append(&b, BLOBMSG_TYPE_BINARY, "data", s, sizeof s); });
      } else {
        sent = fail(95, "ioctl2 unsupported");
      }
    } else if (cmd == 10) {
      std::string path;
      if (!safe_path(cf.root, str("path").c_str(), path)) {
        sent = fail(13, "path outside the served directory");
      } else {
        int h = ::open(path.c_str(), posix_flags(i64("mode", 0)), 0644);
        if (h < 0) {
          sent = fail(errno, strerror(errno));
        } else {
          int64_t id = cur->next_fd++;
          cur->fds[id] = h;
          sent = ok([&](blob_buf &b) { blobmsg_add_u64(&b, "fd", (uint64_t)id); });
        }
      }
    } else if (cmd == 11) {
      auto it = cur->fds.find(i64("fd", -1));
      if (it == cur->fds.end()) {
        sent = fail(9, "bad fd");
      } else {
        ::close(it->second);
        cur->fds.erase(it);
        sent = ok(none);
      }
    } else if (cmd == 12 || cmd == 29) {
      int h = file();
      int want = i32("len", 0);
      // Reads are limited to 16 MiB, and the same error covers a bad handle and a bad length.
      if (h < 0 || want < 0 || want > (16 << 20)) {
        sent = fail(9, "bad read");
      } else {
        tmp.resize((size_t)want);
        // Command 29 reads at the given offset and leaves the file position; command 12 reads from
        // the position and moves it.
        ssize_t n = cmd == 29 ? pread(h, tmp.data(), (size_t)want, i64("offset", 0)) : read(h, tmp.data(), (size_t)want);
        if (n < 0) {
          sent = fail(errno, strerror(errno));
        } else {
          std::vector<unsigned char> packed((size_t)zcomp_bound((int)n) + 16);
          // At the end of the file n is 0 and nothing is packed; the client gets len 0 and empty
          // data without an error.
          int pl = n ? sdcomp_pack(&cur->pk, tmp.data(), (int)n, packed.data(), (int)packed.size()) : 0;
          // One frame holds at most 16 MiB - 1 of table.
          if (pl + 128 > 0xffffff) sent = fail(27, "reply too large for one frame");
          else sent = ok([&](blob_buf &b) {
            // The size before packing, which the client needs to unpack the data.
            blobmsg_add_u32(&b, "len", (uint32_t)n);
            blobmsg_add_u32(&b, "flags", 0);
            blobmsg_append(&b, BLOBMSG_TYPE_BINARY, "data", packed.data(), (size_t)pl);
          });
        }
      }
    } else if (cmd == 13 || cmd == 30) {
      int h = file();
      int plain = i32("len", -1);
      blob_attr *d = get("data", BLOBMSG_TYPE_BINARY);
      if (h < 0 || plain < 0 || !d) {
        sent = fail(9, "bad write");
      } else {
        tmp.resize((size_t)plain);
        // len in the request is the size after unpacking, so the result must match it exactly or
        // nothing is written.
        int n = plain ? sdcomp_unpack(&cur->pk, blobmsg_data(d), (int)blobmsg_data_len(d), tmp.data(), plain) : 0;
        if (n != plain) {
          sent = fail(22, "unpack failed");
        } else {
          ssize_t w = cmd == 30 ? pwrite(h, tmp.data(), (size_t)n, i64("offset", 0)) : write(h, tmp.data(), (size_t)n);
          // Lets a test make the server report a wrong count: with write_len 10, a write of 4096
          // bytes is stored in full but answered with 10. INT32_MIN means that the true count is
          // sent.
          int32_t claim = cf.write_len != INT32_MIN ? cf.write_len : (int32_t)w;
          sent = w < 0 ? fail(errno, strerror(errno)) : ok([&](blob_buf &b) { blobmsg_add_u32(&b, "len", (uint32_t)claim); });
        }
      }
    } else if (cmd == 14) {
      int h = file();
      sent = h >= 0 && fsync(h) == 0 ? ok(none) : fail(9, "bad fd");
    } else if (cmd == 15) {
      int h = file();
      // The request's mode goes to lseek as its whence value, so 0, 1 and 2 count from the start,
      // the position and the end.
      off_t r = h >= 0 ? lseek(h, i64("offset", 0), (int)i64("mode", 0)) : -1;
      sent = r < 0 ? fail(22, "seek failed") : ok([&](blob_buf &b) { blobmsg_add_u64(&b, "offset", (uint64_t)r); });
    } else if (cmd == 16) {
      int h = file();
      sent = h >= 0 && ftruncate(h, i64("len", 0)) == 0 ? ok(none) : fail(22, "truncate failed");
    } else if (cmd == 19) {
      int h = file();
      struct stat st;
      if (h < 0 || fstat(h, &st) != 0) {
        sent = fail(9, "bad fd");
      } else {
        // Moving by 0 from the current position only asks where it is.
        off_t pos = lseek(h, 0, SEEK_CUR);
        sent = ok([&](blob_buf &b) {
          blobmsg_add_u32(&b, "type", 2);
          blobmsg_add_u64(&b, "len", (uint64_t)st.st_size);
          blobmsg_add_u64(&b, "offset", (uint64_t)pos);
          blobmsg_add_u32(&b, "sector_bytes", 512);
          blobmsg_add_string(&b, "info", "");
        });
      }
    } else if (cmd == 50) {
      // Fill write of older servers: "mode" is the fill value.
      int h = file();
      int32_t n = i32("len", -1);
      int64_t off = i64("offset", -1);
      int fill = i32("mode", -1);
      // The defaults of -1 make a request without one of the fields fail here.
      if (h < 0 || n < 0 || n > (16 << 20) || off < 0 || fill < 0 || fill > 255) {
        sent = fail(22, "bad fill write");
      } else {
        std::vector<unsigned char> fb((size_t)n, (unsigned char)fill);
        ssize_t w = n ? pwrite(h, fb.data(), fb.size(), off) : 0;
        sent = w < 0 ? fail(errno, strerror(errno)) : ok([&](blob_buf &b) { blobmsg_add_u32(&b, "len", (uint32_t)w); });
      }
    } else if (cmd == 24 || cmd == 25) {
      // Windows-style open (access bits as the open flags) and flag+mode open.
      std::string path;
      // Both commands pass their bits through posix_flags, like command 10. Command 24 has no
      // permission field, so 0644 is used for it.
      int64_t how = cmd == 24 ? i32("desire_access", 0) : i32("flag", 0);
      int perm = cmd == 25 ? i32("mode", 0644) : 0644;
      if (!safe_path(cf.root, str("path").c_str(), path)) {
        sent = fail(13, "path outside the served directory");
      } else {
        int h = ::open(path.c_str(), posix_flags(how), perm & 07777);
        if (h < 0) {
          sent = fail(errno, strerror(errno));
        } else {
          int64_t id = cur->next_fd++;
          cur->fds[id] = h;
          sent = ok([&](blob_buf &b) { blobmsg_add_u64(&b, "fd", (uint64_t)id); });
        }
      }
    } else if (cmd == 9) {
      // Upload: the file "name" in the directory "path".
      std::string dirp;
      std::string name = str("name");
      int plain = i32("len", -1);
      blob_attr *d = get("data", BLOBMSG_TYPE_BINARY);
      // The name must be a single component, because it is appended after safe_path has checked
      // the directory.
      if (!safe_path(cf.root, str("path").c_str(), dirp) || name.empty() || name.find('/') != std::string::npos ||
          name == "..") {
        sent = fail(13, "path outside the served directory");
      } else if (plain < 0 || (plain > 0 && !d)) {
        sent = fail(22, "bad upload");
      } else {
        tmp.resize((size_t)plain);
        int n = plain ? sdcomp_unpack(&cur->pk, blobmsg_data(d), (int)blobmsg_data_len(d), tmp.data(), plain) : 0;
        // Opened only once the data has unpacked to the announced size, as opening empties the
        // file: a bad upload leaves an existing file as it was.
        int h = n == plain ? ::open((dirp + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
        if (n != plain) {
          sent = fail(22, "unpack failed");
        } else if (h < 0) {
          sent = fail(errno, strerror(errno));
        } else {
          ssize_t w = plain ? write(h, tmp.data(), (size_t)plain) : 0;
          ::close(h);
          sent = w != plain ? fail(5, "short write") : ok([&](blob_buf &b) { blobmsg_add_u32(&b, "len", (uint32_t)w); });
        }
      }
    } else if (cmd == 6 || cmd == 7 || cmd == 21 || cmd == 26 || cmd == 28) {
      struct stat st;
      std::string path;
      int r = -1;
      if (cmd == 21 || cmd == 26) {
        int h = file();
        r = h >= 0 ? fstat(h, &st) : -1;
        // Set by hand here and for a refused path, because the shared error branch below reports
        // errno and no system call has set it.
        if (h < 0) errno = EBADF;
      } else if (!safe_path(cf.root, str("path").c_str(), path)) {
        errno = EACCES;
      } else {
        r = stat(path.c_str(), &st);
      }
      // Commands 7 and 26 get the long form with nanoseconds and link data, 6 and 21 the short
      // one. For 28 it depends on the configured version: "1.5.2" gives the short form, "1.5.3"
      // and "1.10.0" the long one.
      bool lng = cmd == 7 || cmd == 26 || (cmd == 28 && ver_ge(cf.version, "1.5.3"));
      if (r != 0) {
        sent = fail(errno, strerror(errno));
      } else {
        sent = ok([&](blob_buf &b) {
          blobmsg_add_u32(&b, "type", S_ISDIR(st.st_mode) ? 1 : 2);
          blobmsg_add_u32(&b, "attrib_mode", (uint32_t)st.st_mode & 07777);
          blobmsg_add_u32(&b, "uid", (uint32_t)st.st_uid);
          blobmsg_add_u32(&b, "gid", (uint32_t)st.st_gid);
          blobmsg_add_u64(&b, "len", (uint64_t)st.st_size);
          blobmsg_add_u64(&b, "time_access", (uint64_t)st.st_atim.tv_sec);
          blobmsg_add_u64(&b, "time_write", (uint64_t)st.st_mtim.tv_sec);
          blobmsg_add_u64(&b, "time_create", (uint64_t)st.st_ctim.tv_sec);
          if (!lng) return;
          blobmsg_add_u32(&b, "time_access_ns", (uint32_t)st.st_atim.tv_nsec);
          blobmsg_add_u32(&b, "time_write_ns", (uint32_t)st.st_mtim.tv_nsec);
          blobmsg_add_u32(&b, "time_create_ns", (uint32_t)st.st_ctim.tv_nsec);
          blobmsg_add_u64(&b, "st_nlink", (uint64_t)st.st_nlink);
          blobmsg_add_u64(&b, "st_dev", (uint64_t)st.st_dev);
          blobmsg_add_u64(&b, "st_rdev", (uint64_t)st.st_rdev);
          blobmsg_add_u64(&b, "st_ino", (uint64_t)st.st_ino);
          blobmsg_add_u64(&b, "st_blksize", (uint64_t)st.st_blksize);
          blobmsg_add_u64(&b, "st_blocks", (uint64_t)st.st_blocks);
        });
      }
    } else if (cmd == 22 || cmd == 27) {
      // Seconds (and nanoseconds); the creation time cannot be set here.
      int h = file();
      // futimens takes the access time first and the write time second. Command 22 carries no
      // nanoseconds, so they are set to 0.
      struct timespec ts[2] = {{(time_t)i64("time_access", 0), cmd == 27 ? i32("time_access_ns", 0) : 0},
                               {(time_t)i64("time_write", 0), cmd == 27 ? i32("time_write_ns", 0) : 0}};
      if (h < 0) {
        sent = fail(9, "bad fd");
      } else {
        sent = futimens(h, ts) == 0 ? ok(none) : fail(errno, strerror(errno));
      }
    } else if (cmd == 23) {
      // Range types of this server: 1 zeroes the range, 2 reserves it.
      int h = file();
      int type = i32("type", 0);
      int64_t off = i64("offset", -1), n = i64("len", -1);
      if (h < 0) {
        sent = fail(9, "bad fd");
      } else if (off < 0 || n < 0 || n > (64 << 20) || (type != 1 && type != 2)) {
        // The 64 MiB limit also bounds the buffer of zeros that type 1 allocates.
        sent = fail(22, "bad range");
      } else if (type == 1) {
        std::vector<unsigned char> z((size_t)n, 0);
        sent = pwrite(h, z.data(), z.size(), off) == (ssize_t)n ? ok(none) : fail(5, "zero range failed");
      } else {
        // posix_fallocate returns the error number and does not set errno, so the result is used
        // directly.
        int e = posix_fallocate(h, off, n);
        sent = e == 0 ? ok(none) : fail(e, strerror(e));
      }
    } else if (cmd == 5) {
      std::string path;
      struct statvfs sv;
      if (!safe_path(cf.root, str("path").c_str(), path)) {
        sent = fail(13, "path outside the served directory");
      } else if (statvfs(path.c_str(), &sv) != 0) {
        sent = fail(errno, strerror(errno));
      } else {
        sent = ok([&](blob_buf &b) {
          blobmsg_add_u32(&b, "flags", (uint32_t)sv.f_flag);
          blobmsg_add_u32(&b, "name_len", (uint32_t)sv.f_namemax);
          // statvfs counts blocks in units of f_frsize: 1000 blocks of 4096 are 4096000 bytes. The
          // casts make the product 64 bits wide.
          blobmsg_add_u64(&b, "avail_bytes", (uint64_t)sv.f_bavail * sv.f_frsize);
          blobmsg_add_u64(&b, "free_bytes", (uint64_t)sv.f_bfree * sv.f_frsize);
          blobmsg_add_u64(&b, "total_bytes", (uint64_t)sv.f_blocks * sv.f_frsize);
          blobmsg_add_string(&b, "fs_name", cf.fs_name.c_str());
          blobmsg_add_string(&b, "vol_name", "qxsd-test-volume");
        });
      }
    } else if (cmd == 41 || cmd == 45) {
      std::string path;
      // A refused path and a directory that cannot be opened get the same answer.
      DIR *dp = safe_path(cf.root, str("path").c_str(), path) ? opendir(path.c_str()) : nullptr;
      if (!dp) {
        sent = fail(2, "no such directory");
      } else {
        // The listing is made in full when the directory is opened, so files created later do not
        // show up in the replies of command 44.
        std::string text;
        while (dirent *de = readdir(dp)) {
          // Skips "." and ".." along with all hidden names.
          if (de->d_name[0] == '.') continue;
          struct stat st;
          // An entry that went away since readdir, or a link to nothing, is left out and does not
          // fail the listing.
          if (stat((path + "/" + de->d_name).c_str(), &st) != 0) continue;
          char line[8192];
          snprintf(line, sizeof line, "%d\t%o\t%u\t%u\t%lld\t%lld\t%lld\t%lld\t0\t0\t0\t%llu\t%llu\t%llu\t%llu\t%lld\t%lld\t\t%s\n",
                   S_ISDIR(st.st_mode) ? 1 : 2, (unsigned)st.st_mode & 07777, (unsigned)st.st_uid, (unsigned)st.st_gid,
                   (long long)st.st_atime, (long long)st.st_mtime, (long long)st.st_ctime, (long long)st.st_size,
                   (unsigned long long)st.st_nlink, (unsigned long long)st.st_dev, (unsigned long long)st.st_rdev,
                   (unsigned long long)st.st_ino, (long long)st.st_blksize, (long long)st.st_blocks, de->d_name);
          text += line;
        }
        closedir(dp);
        // An empty line ends the listing, so even an empty directory has one byte of text to pack.
        text += "\n";
        int64_t id = cur->next_fd++;
        cur->dirs[id] = text;
        sent = ok([&](blob_buf &b) { blobmsg_add_u64(&b, "fd", (uint64_t)id); });
      }
    } else if (cmd == 44) {
      auto it = cur->dirs.find(i64("fd", -1));
      if (it == cur->dirs.end()) {
        sent = fail(9, "bad dir");
      } else {
        const std::string &t = it->second;
        std::vector<unsigned char> packed((size_t)zcomp_bound((int)t.size()) + 16);
        int pl = sdcomp_pack(&cur->pk, t.data(), (int)t.size(), packed.data(), (int)packed.size());
        sent = ok([&](blob_buf &b) {
          // The size of the text before packing, as in the replies to reads.
          blobmsg_add_u32(&b, "len", (uint32_t)t.size());
          blobmsg_append(&b, BLOBMSG_TYPE_BINARY, "data", packed.data(), (size_t)pl);
        });
      }
    } else if (cmd == 43) {
      // erase gives the number of entries removed, so closing an unknown or already closed listing
      // is an error.
      sent = cur->dirs.erase(i64("fd", -1)) ? ok(none) : fail(9, "bad dir");
    } else {
      sent = fail(95, "command unsupported");
    }
    if (!sent) break;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    // Tests own and not cur, since a resumed context belongs to ctxs_ and must keep its files open
    // for the next connection. A registered one is closed by the destructor.
    if (!own->registered) own->close_all();
  }
}

}  // namespace qxtest
