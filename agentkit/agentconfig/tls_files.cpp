#include "agentkit/agentconfig/tls_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agentkit/agentconfig/openssl_handles.h"

namespace agentkit::agentconfig {
namespace {

// Far above any real bundle (a system's whole trust store is a few hundred KiB); stops a
// path such as a device file from being read without end.
constexpr off_t kMaxPemFileSize = 16 << 20;

// Refuses every passphrase: without it OpenSSL would prompt on the terminal for an encrypted
// key, and gRPC cannot use an encrypted key anyway.
int NoPassphrase(char*, int, int, void*) { return -1; }

Result<std::string> ReadFile(const std::string& setting, const std::string& path) {
  auto failure = [&](const std::string& reason) {
    return Error::Format("cannot read the {} file {}: {}", setting, path, reason);
  };
  // Non-blocking so that opening a FIFO cannot hang start-up; it is refused below.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure(std::strerror(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int err = errno;
    close(fd);
    return failure(std::strerror(err));
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return failure(S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file");
  }
  if (info.st_size > kMaxPemFileSize) {
    close(fd);
    return failure("larger than 16 MiB");
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return failure(std::strerror(err));
    }
    content.append(buffer, static_cast<size_t>(n));
    if (static_cast<off_t>(content.size()) > kMaxPemFileSize) {
      close(fd);
      return failure("larger than 16 MiB");
    }
  }
  close(fd);
  return content;
}

BioPtr MemoryBio(const std::string& content) {
  return BioPtr(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

// The certificates of a PEM text, in order; empty when there is none or one is damaged.
std::vector<X509Ptr> ParseCertificates(const std::string& pem) {
  std::vector<X509Ptr> certificates;
  BioPtr bio = MemoryBio(pem);
  if (!bio) return {};
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    certificates.emplace_back(cert);
  }
  // The loop always ends with an error; only "no further PEM block" is the normal end.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!clean_end) return {};
  return certificates;
}

KeyPtr ParsePrivateKey(const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return nullptr;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  return key;
}

}  // namespace

Result<TlsMaterial> ReadTlsFiles(const std::string& caFile, const std::string& certFile,
                                const std::string& keyFile, std::string_view prefix) {
  const std::string ca = fmt::format("{}-ca", prefix);
  const std::string cert = fmt::format("{}-cert", prefix);
  const std::string keySetting = fmt::format("{}-key", prefix);
  TlsMaterial tls;
  if (caFile.empty() && certFile.empty() && keyFile.empty()) return tls;
  if (!certFile.empty() && keyFile.empty()) {
    return Error::Format("{} is set without {}: mutual TLS needs both", cert, keySetting);
  }
  if (certFile.empty() && !keyFile.empty()) {
    return Error::Format("{} is set without {}: mutual TLS needs both", keySetting, cert);
  }
  tls.Enabled = true;

  if (!caFile.empty()) {
    Result<std::string> pem = ReadFile(ca, caFile);
    if (!pem.ok()) return pem.error();
    if (ParseCertificates(*pem).empty()) {
      return Error::Format("the {} file {} holds no valid PEM certificate", ca, caFile);
    }
    tls.RootCerts = *std::move(pem);
  }

  if (!certFile.empty()) {
    Result<std::string> chain = ReadFile(cert, certFile);
    if (!chain.ok()) return chain.error();
    std::vector<X509Ptr> certificates = ParseCertificates(*chain);
    if (certificates.empty()) {
      return Error::Format("the {} file {} holds no valid PEM certificate", cert, certFile);
    }
    Result<std::string> key = ReadFile(keySetting, keyFile);
    if (!key.ok()) return key.error();
    KeyPtr parsed = ParsePrivateKey(*key);
    if (!parsed) {
      return Error::Format("the {} file {} holds no valid unencrypted PEM private key", keySetting, keyFile);
    }
    const int matches = X509_check_private_key(certificates.front().get(), parsed.get());
    ERR_clear_error();
    if (matches != 1) {
      return Error::Format("the {} file {} does not match the certificate in the {} file {}", keySetting, keyFile,
                           cert, certFile);
    }
    tls.CertChain = *std::move(chain);
    tls.PrivateKey = *std::move(key);
  }
  return tls;
}

}  // namespace agentkit::agentconfig
