/*
 * Runs shell commands for tests and gathers what they print, on top of popen. Capturing the error
 * stream goes through a temporary file, which is read back with a second command and removed when
 * its object dies. The rest finds programs on PATH and turns bytes or tool output into text that
 * is easy to compare.
 */
#include "tool_run.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tmp_dir.h"

namespace qxtest {

std::string run_capture(const std::string &cmd, int *status)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    int st = pclose(f);
    // This is the raw wait status: an exit code of 2 arrives as 512 and needs WEXITSTATUS.
    if (status)
        *status = st;
    return out;
}

err_run run_stderr(const std::string &cmd) {
  temp_file errf("qx_err");
  int st = 0;
  run_capture("QX_SH_DBG= " + cmd + " >/dev/null 2>" + errf.path(), &st);
  // A shell killed by a signal, or one that never started, gives -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, run_capture("cat " + errf.path())};
}

bool have_tool(const std::string &name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t at = 0;;) {
    size_t end = dirs.find(':', at);
    // An empty entry means the current directory: "/bin::/usr/bin" tries /bin, then ".", then
    // /usr/bin.
    std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (access(((dir.empty() ? "." : dir) + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) return false;
    at = end + 1;
  }
}

temp_file::temp_file(const std::string &tag)
{
    // By default inside the process's directory, which goes at exit even
    // when a test ends before this file's destructor runs.
    const char *dir = getenv("TMPDIR");
    std::string tmpl = (dir && *dir ? std::string(dir) : test_tmpdir()) + "/" + tag + "_XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    // If it fails, path_ stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    int fd = mkstemp(buf.data());
    if (fd >= 0) {
        close(fd);
        path_ = buf.data();
    }
}

temp_file::~temp_file()
{
    if (!path_.empty())
        unlink(path_.c_str());
}

bool temp_file::write(const void *data, size_t len) const
{
    int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0)
        return false;
    const char *p = static_cast<const char *>(data);
    while (len) {
        // One call may take only part of the data, so the loop goes on from where it stopped.
        ssize_t n = ::write(fd, p, len);
        if (n <= 0) {
            close(fd);
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

std::string to_hex(const uint8_t *p, size_t len)
{
    std::string s;
    s.reserve(2 * len);
    for (size_t i = 0; i < len; i++) {
        s.push_back("0123456789abcdef"[p[i] >> 4]);
        s.push_back("0123456789abcdef"[p[i] & 15]);
    }
    return s;
}

std::string report_lines(const std::string &o, const std::string &key)
{
    std::string out, line;
    // One step past the end acts as a newline, so an unterminated last line is tested too.
    for (size_t i = 0; i <= o.size(); i++) {
        char ch = i < o.size() ? o[i] : '\n';
        // Colour codes are dropped up to their 'm', which keeps their '[' from tripping the filter
        // below.
        if (ch == '\x1b') {
            while (i < o.size() && o[i] != 'm')
                i++;
            continue;
        }
        if (ch != '\n' && ch != '\r') {
            line += ch;
            continue;
        }
        if (ch == '\n' && line.find(key) != std::string::npos && line.find("bytes (") == std::string::npos &&
            line.find('[') == std::string::npos)
            out += line + "\n";
        // A carriage return also lands here, so text it would overwrite is discarded: "10%\rdone"
        // leaves "done".
        line.clear();
    }
    return out;
}

}  // namespace qxtest
