/*
 * Turns a file word from a command into an absolute path inside one configured directory. open()
 * stores that directory with its links resolved, and resolve() resolves each word the same way and
 * compares the two as text, so open() has to succeed first. With no directory configured, the
 * caller's origin alone decides.
 */
#include "FilesDir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vek {
namespace gateway {

namespace {

// An empty return means failure, with errno saved in err before another call can change it;
// realpath allocates the result, so it is freed here.
std::string real_path(const std::string& path, int& err) {
  char* r = realpath(path.c_str(), nullptr);
  if (r == nullptr) {
    err = errno;
    return std::string();
  }
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace

bool FilesDir::open(std::string& error) {
  if (m_dir.empty()) return true;
  int err = 0;
  m_resolved = real_path(m_dir, err);
  struct stat st {};
  if (m_resolved.empty() || stat(m_resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "--files-dir " + quote_word(m_dir) + (m_resolved.empty() ? std::string(": ") + std::strerror(err)
                                                                     : std::string(" is not a directory"));
    m_resolved.clear();
    return false;
  }
  return true;
}

bool FilesDir::resolve(const std::string& wordIn, const Caller& caller, std::string& path, std::string& error) const {
  const std::string word = wordIn;  // `path` may be the same string
  if (m_dir.empty()) {
    if (caller.origin == Origin::Stdin) {
      path = word;
      return true;
    }
    error = "reading local files for remote commands needs a files directory (--files-dir)";
    return false;
  }
  if (word.empty() || word.find('\0') != std::string::npos) {
    error = "no file named";
    return false;
  }
  const std::string& base = dir();
  const std::string candidate = word[0] == '/' ? word : base + "/" + word;
  int err = 0;
  const std::string resolved = real_path(candidate, err);
  if (resolved.empty()) {
    // The reason only once the word is known to lie inside: a caller must
    // not learn which files exist elsewhere.
    const std::string lexical = word[0] == '/' ? word : base + "/" + word;
    // Judged by the text alone: ".." anywhere counts as outside, even within a name like a..b.
    if (lexical.compare(0, base.size() + 1, base + "/") != 0 || word.find("..") != std::string::npos) {
      error = quote_word(word) + " is outside the files directory " + quote_word(base);
    } else {
      error = "cannot read " + quote_word(word) + ": " + std::strerror(err);
    }
    return false;
  }
  // The prefix must end at a path separator: with base /srv/files, /srv/files2/a matches the first
  // 10 characters but has '2' at index 10 and is refused. The size test comes first, keeps that
  // index in range and refuses the directory itself.
  if (resolved.size() <= base.size() || resolved.compare(0, base.size(), base) != 0 ||
      (base != "/" && resolved[base.size()] != '/')) {
    error = quote_word(word) + " is outside the files directory " + quote_word(base);
    return false;
  }
  path = resolved;
  return true;
}

}  // namespace gateway
}  // namespace vek
