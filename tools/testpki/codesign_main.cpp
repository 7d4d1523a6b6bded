// codesign <key folder> <file>...: signs deliverables as the maker with the build's test key. The
// key folder (made on first use, owner-only) holds the maker's root ("root.der", which tests put into
// a machine's ROOT store), its key and certificate; no key is ever checked in. Builds that sign in
// parallel share one key through a lock on the folder.
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tools/testpki/testpki.h"

namespace {

bool WriteOwnerOnly(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok && std::rename(temp.c_str(), path.c_str()) == 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool LoadMaker(const std::string& folder, testpki::CodeSigner* maker) {
  const std::string keyPem = ReadAll(folder + "/maker.key"), certPem = ReadAll(folder + "/maker.pem");
  if (keyPem.empty() || certPem.empty()) return false;
  BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  maker->key.reset(PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr));
  maker->cert.reset(PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr));
  BIO_free(keyBio);
  BIO_free(certBio);
  return maker->key && maker->cert;
}

bool MakeMaker(const std::string& folder, testpki::CodeSigner* maker) {
  *maker = testpki::NewCodeSigner(testpki::MakerName());
  return maker->cert && WriteOwnerOnly(folder + "/root.der", testpki::CertDer(maker->root.get())) &&
         WriteOwnerOnly(folder + "/maker.key", testpki::KeyPem(maker->key.get())) &&
         WriteOwnerOnly(folder + "/maker.pem", testpki::CertPem(maker->cert.get()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: codesign <key folder> <file>...\n");
    return 2;
  }
  const std::string folder = argv[1];
  mkdir(folder.c_str(), 0700);
  const int lock = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    std::fprintf(stderr, "codesign: cannot lock %s\n", folder.c_str());
    return 1;
  }
  testpki::CodeSigner maker;
  if (!LoadMaker(folder, &maker) && !MakeMaker(folder, &maker)) {
    std::fprintf(stderr, "codesign: no signing key in %s\n", folder.c_str());
    return 1;
  }
  close(lock);
  for (int i = 2; i < argc; ++i) {
    if (!testpki::SignFile(argv[i], maker)) {
      std::fprintf(stderr, "codesign: cannot sign %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
