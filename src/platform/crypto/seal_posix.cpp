#include <errno.h>
#include <fcntl.h>
#include <gcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/format.h"
#include "base/util.h"
#include "platform/crypto/crypto_init.h"
#include "platform/crypto/seal.h"
#include "platform/files/files.h"
#include "platform/posix_util.h"

namespace kestrom::platform {

namespace {

constexpr char kDefaultKeyPath[] = "/var/lib/brakmor/machine.key";
constexpr std::string_view kMagic = "KSL1";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

std::mutex key_path_mu;
std::string key_path;  // Guarded by key_path_mu; empty means the default.

// Creates every missing directory above `path` with mode 0700.
base::Error MakeParentDirs(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string dir = path.substr(0, pos);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      const int err = errno;
      return base::ErrnoError(base::Sprintf("machine key: create directory %s", dir), err);
    }
  }
  return {};
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whoever may write the key file or its folder can read the key or put in
// one of their own, and so open or forge every sealed file: both must be
// owned by root (or by the user running us, for tests and development) and
// writable by nobody else.
base::Error CheckTrusted(const std::string& what, const std::string& path, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return base::Errorf("machine key: %s %s is owned by uid %d, not by root or this user", what,
                        path, static_cast<int64_t>(st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::Errorf("machine key: %s %s is writable by other users (mode %s)", what, path,
                        std::string(mode));
  }
  return {};
}

// The key's folder, when it exists, checked as above. A missing folder is
// not an error here (Seal creates it).
base::Error CheckFolder(const std::string& key_path) {
  const std::string dir = DirOf(key_path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    const int err = errno;
    return base::ErrnoError(base::Sprintf("machine key: folder %s", dir), err);
  }
  return CheckTrusted("folder", dir, st);
}

base::Result<std::string> ReadKey(const std::string& path) {
  if (base::Error err = CheckFolder(path); !err.ok()) return err;
  // O_NOFOLLOW: a link at the key's name is refused, not followed to a
  // file somebody else chose. The checks apply to the file actually open.
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return base::Errorf("machine key: %s is a symbolic link", path);
    return base::ErrnoError(base::Sprintf("machine key: open %s", path), err);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return base::ErrnoError(base::Sprintf("machine key: stat %s", path), err);
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("machine key: %s is not a regular file", path);
  if (base::Error err = CheckTrusted("file", path, st); !err.ok()) return err;
  std::string key(kKeySize + 1, '\0');
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return base::ErrnoError(base::Sprintf("machine key: read %s", path), err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != kKeySize) {
    // More than a key's size is reported by the file's size, not the
    // bytes read (which stop one past the key).
    const int64_t size = got > kKeySize ? static_cast<int64_t>(st.st_size) : static_cast<int64_t>(got);
    return base::Errorf("machine key %s: holds %d bytes instead of %d", path, size, kKeySize);
  }
  key.resize(kKeySize);
  return key;
}

// The machine key; when `create` is set and no key exists yet, a new random
// one is made. A new key is written to a file of its own and then linked to
// the final name, which fails if another process got there first: an
// existing key is never replaced, and both processes end up using the same
// one.
base::Result<std::string> MachineKey(bool create) {
  const std::string path = MachineKeyPath();
  base::Result<std::string> key = ReadKey(path);
  if (key.ok() || !create || !IsNotFound(key.error())) return key;

  if (base::Error err = MakeParentDirs(path); !err.ok()) return err;
  if (base::Error err = CheckFolder(path); !err.ok()) return err;
  std::string fresh(kKeySize, '\0');
  gcry_randomize(fresh.data(), fresh.size(), GCRY_VERY_STRONG_RANDOM);
  const std::string staging = path + "." + base::HexEncode(base::RandomBytes(8)) + ".new";
  base::Error err = WriteFileAtomic(staging, fresh, WriteOptions{.secret = true, .posix_mode = 0600});
  if (!err.ok()) return base::Error::Wrap("machine key", err);
  int rc = ::link(staging.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(staging.c_str());
  if (rc != 0 && link_errno != EEXIST) {
    return base::ErrnoError(base::Sprintf("machine key: link %s", path), link_errno);
  }
  return ReadKey(path);
}

class Cipher {
 public:
  Cipher() = default;
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() {
    if (h_ != nullptr) gcry_cipher_close(h_);
  }

  base::Error Open(const std::string& key, std::string_view nonce) {
    if (gcry_error_t e = gcry_cipher_open(&h_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) {
      return GcryptError("aes-gcm", e);
    }
    if (gcry_error_t e = gcry_cipher_setkey(h_, key.data(), key.size())) {
      return GcryptError("aes-gcm key", e);
    }
    if (gcry_error_t e = gcry_cipher_setiv(h_, nonce.data(), nonce.size())) {
      return GcryptError("aes-gcm nonce", e);
    }
    if (gcry_error_t e = gcry_cipher_authenticate(h_, kMagic.data(), kMagic.size())) {
      return GcryptError("aes-gcm", e);
    }
    return {};
  }
  gcry_cipher_hd_t get() const { return h_; }

 private:
  gcry_cipher_hd_t h_ = nullptr;
};

}  // namespace

void SetMachineKeyPath(std::string path) {
  std::lock_guard<std::mutex> lock(key_path_mu);
  key_path = std::move(path);
}

std::string MachineKeyPath() {
  std::lock_guard<std::mutex> lock(key_path_mu);
  return key_path.empty() ? std::string(kDefaultKeyPath) : key_path;
}

base::Result<std::string> Seal(std::string_view data) {
  if (base::Error err = InitCrypto(); !err.ok()) return base::Error::Wrap("seal", err);
  base::Result<std::string> key = MachineKey(true);
  if (!key.ok()) return base::Error::Wrap("seal", key.error());

  std::string out(kMagic);
  out.resize(kMagic.size() + kNonceSize);
  gcry_create_nonce(out.data() + kMagic.size(), kNonceSize);
  Cipher c;
  if (base::Error err = c.Open(*key, std::string_view(out).substr(kMagic.size())); !err.ok()) {
    return base::Error::Wrap("seal", err);
  }
  const size_t body = out.size();
  out.resize(body + data.size() + kTagSize);
  // gcrypt rejects a null buffer even for zero bytes, so always pass the
  // (possibly empty) ciphertext area inside `out`.
  gcry_cipher_final(c.get());
  if (gcry_error_t e = gcry_cipher_encrypt(c.get(), out.data() + body, data.size(),
                                           data.empty() ? nullptr : data.data(), data.size())) {
    return GcryptError("seal", e);
  }
  if (gcry_error_t e = gcry_cipher_gettag(c.get(), out.data() + body + data.size(), kTagSize)) {
    return GcryptError("seal", e);
  }
  return out;
}

base::Result<std::string> Unseal(std::string_view sealed) {
  if (base::Error err = InitCrypto(); !err.ok()) return base::Error::Wrap("unseal", err);
  if (sealed.size() < kMagic.size() + kNonceSize + kTagSize ||
      sealed.substr(0, kMagic.size()) != kMagic) {
    return base::Error::New("unseal: not sealed data");
  }
  base::Result<std::string> key = MachineKey(false);
  if (!key.ok()) return base::Error::Wrap("unseal", key.error());

  std::string_view nonce = sealed.substr(kMagic.size(), kNonceSize);
  std::string_view body = sealed.substr(kMagic.size() + kNonceSize);
  std::string_view ciphertext = body.substr(0, body.size() - kTagSize);
  std::string_view tag = body.substr(body.size() - kTagSize);
  Cipher c;
  if (base::Error err = c.Open(*key, nonce); !err.ok()) return base::Error::Wrap("unseal", err);
  std::string out(ciphertext.size(), '\0');
  gcry_cipher_final(c.get());
  if (gcry_error_t e = gcry_cipher_decrypt(c.get(), out.data(), out.size(),
                                           ciphertext.empty() ? nullptr : ciphertext.data(),
                                           ciphertext.size())) {
    return GcryptError("unseal", e);
  }
  if (gcry_cipher_checktag(c.get(), tag.data(), tag.size()) != 0) {
    return base::Error::New(
        "unseal: data was altered or sealed under another machine key");
  }
  return out;
}

}  // namespace kestrom::platform
