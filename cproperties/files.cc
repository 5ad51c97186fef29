// Opening the files the property library trusts: secureOpen with its
// ownership and link checks (list files behind "file:" widen what the shell
// trusts, so they must be root's and unshared), and the one-line kset files
// written by the directory client.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cproperties/cproperties.h"
#include "cproperties_internal.h"
#include "vqm/paths.h"

namespace cprop {

namespace {

int codeFromErrno(int e) {
  switch (e) {
    case ENOENT: return kSecureOpenNoEntry;
    case EACCES: return kSecureOpenNoPermission;
    case EEXIST: return kSecureOpenExists;
    case EAGAIN: return kSecureOpenAgain;
    case EINVAL: return kSecureOpenInvalid;
    default: return kSecureOpenOther;
  }
}

// A kset file holds one short line; anything this large is not one.
constexpr off_t kMaxKsetSize = 1 << 20;

constexpr KsetFile kKsetFiles[] = {
    {vqm::paths::kKsetHost, "JOINNAME", false},
    {vqm::paths::kKsetSite, "SITE", false},
    {vqm::paths::kKsetDomain, "DOMAIN", false},
    {vqm::paths::kKsetZone, "ZONE", true},
};

}  // namespace

int secureCheckFd(UniqueFd fd, const char* path, unsigned checks, UniqueFile* out) {
  struct stat fdSt {};
  if (fstat(fd.get(), &fdSt) != 0) return codeFromErrno(errno);
  if (!S_ISREG(fdSt.st_mode)) return kSecureOpenNotRegular;

  struct stat pathSt {};
  const bool checkLink = (checks & kSecureCheckSymlink) != 0;
  if ((checkLink ? lstat(path, &pathSt) : stat(path, &pathSt)) != 0) return codeFromErrno(errno);
  if (checkLink && S_ISLNK(pathSt.st_mode)) return kSecureOpenSymlink;
  // The path must still name what we opened; otherwise the checks below
  // would judge one file while we read another.
  if (pathSt.st_dev != fdSt.st_dev || pathSt.st_ino != fdSt.st_ino) return kSecureOpenOther;
  if ((checks & kSecureCheckHardLinks) != 0 && fdSt.st_nlink != 1) return kSecureOpenHardLinks;
  if ((checks & kSecureCheckWorldWritable) != 0 && (fdSt.st_mode & S_IWOTH) != 0) {
    return kSecureOpenWorldWritable;
  }
  if ((checks & kSecureCheckOwner) != 0 && fdSt.st_uid > 4) return kSecureOpenNotRootOwned;

  if (out == nullptr) return kSecureOpenOk;  // the descriptor closes with fd
  FILE* f = fdopen(fd.get(), "r");
  if (f == nullptr) return codeFromErrno(errno);
  fd.release();
  out->reset(f);
  return kSecureOpenOk;
}

const KsetFile* ksetFiles(size_t* count) {
  *count = sizeof(kKsetFiles) / sizeof(kKsetFiles[0]);
  return kKsetFiles;
}

std::optional<std::string> ksetValueFromContent(std::string_view content, bool zone) {
  for (size_t i = 0; i < content.size(); ++i) {
    const auto c = static_cast<unsigned char>(content[i]);
    const bool control = c < 0x20 || c == 0x7f;
    if (control && !(c == '\n' && i + 1 == content.size())) return std::nullopt;
  }
  while (!content.empty() && isBlank(static_cast<unsigned char>(content.front())))
    content.remove_prefix(1);
  while (!content.empty() && isBlank(static_cast<unsigned char>(content.back())))
    content.remove_suffix(1);
  if (zone) {
    // The directory client writes the zone as a distinguished name whose
    // leftmost component ("CN=zone,...") names the zone: that component's
    // value is the text behind the three-character type, up to the first
    // comma. A component further right names a container, not the zone.
    if (content.find("CN=") != std::string_view::npos) {
      content.remove_prefix(3);
      const size_t comma = content.find(',');
      if (comma != std::string_view::npos) content = content.substr(0, comma);
    }
  }
  return std::string(content);
}

std::string readKsetFile(const char* path, bool zone, std::string* problem) {
  // O_NONBLOCK: a FIFO planted at the path must not hold up every load.
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (problem != nullptr) *problem = std::string("Error to open kset file: ") + path;
    return kUnknown;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || st.st_size < 0 || st.st_size > kMaxKsetSize) {
    if (problem != nullptr) *problem = "Unexpected size of file.";
    return kUnknown;
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t r = read(fd.get(), content.data() + got, content.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  content.resize(got);
  if (content.empty()) return kUnknown;
  auto value = ksetValueFromContent(content, zone);
  return value ? std::move(*value) : std::string(kUnknown);
}

}  // namespace cprop

int secureOpen(const char* path, unsigned checks, FILE** out) {
  if (out != nullptr) *out = nullptr;
  if (path == nullptr || *path == '\0') return kSecureOpenNoEntry;
  // A writer replaces a configuration file by renaming a new one over it;
  // a reader that opened the old file just before finds the path naming
  // another file and simply opens it again.
  constexpr int kAttempts = 5;
  int rc = kSecureOpenOther;
  for (int attempt = 0; attempt < kAttempts && rc == kSecureOpenOther; ++attempt) {
    cprop::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return cprop::codeFromErrno(errno);
    cprop::UniqueFile file;
    rc = cprop::secureCheckFd(std::move(fd), path, checks, &file);
    if (rc == kSecureOpenOk && out != nullptr) *out = file.release();
  }
  return rc;
}
