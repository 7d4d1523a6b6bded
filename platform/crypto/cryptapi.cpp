/*
 * Offers MD5 hashing through handles that stand for reference-counted objects in the platform's
 * handle table. A caller acquires a context, creates a hash under it, adds data and then reads the
 * value, which closes the hash to more data. Each entry point turns its handle back into an object
 * of the expected type through Lookup and reports failure through Fail.
 */
#include "platform/crypto/cryptapi.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "platform/base/handles.h"

namespace {

// Holds no state; being a type of its own is what lets Lookup tell a context handle from a hash
// handle.
class Provider final : public plat::Object {};

// One hash object: the OpenSSL digest context it owns, and the value once it has been read.
class Md5Hash final : public plat::Object {
 public:
  Md5Hash() : ctx_(EVP_MD_CTX_new()) {}
  ~Md5Hash() override { EVP_MD_CTX_free(ctx_); }

  // Must succeed before Add or Finish is used; it also reports a context that the constructor
  // could not allocate.
  bool Start() { return ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1; }
  bool Add(const BYTE* data, DWORD length) { return EVP_DigestUpdate(ctx_, data, length) == 1; }
  bool Finish() {
    // OpenSSL allows one final call per started digest, so the value is kept and later reads are
    // served from value_.
    if (finished_) return true;
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, value_, &n) != 1 || n != sizeof(value_)) return false;
    finished_ = true;
    return true;
  }
  bool finished() const { return finished_; }
  const BYTE* value() const { return value_; }

 private:
  EVP_MD_CTX* ctx_;
  bool finished_ = false;
  BYTE value_[16] = {};
};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE AsHandle(ULONG_PTR value) { return reinterpret_cast<HANDLE>(value); }

// Gives null both for zero and for a handle of another type. The shared pointer keeps the object
// alive for the rest of the call even if its handle is removed meanwhile.
template <class T>
std::shared_ptr<T> Lookup(ULONG_PTR value) {
  if (value == 0) return nullptr;
  return std::dynamic_pointer_cast<T>(plat::LookupHandle(AsHandle(value)));
}

// Shared by the A and W entry points, which reduce the container name to a flag: a null and an
// empty name both count as unnamed.
BOOL AcquireVerifyContext(HCRYPTPROV* provider, bool namedContainer, DWORD providerType, DWORD flags) {
  if (provider == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (providerType != PROV_RSA_FULL && providerType != PROV_RSA_AES) return Fail(NTE_BAD_PROV_TYPE);
  // The flags must equal CRYPT_VERIFYCONTEXT exactly, so adding another bit to it fails as well.
  if (flags != CRYPT_VERIFYCONTEXT || namedContainer) return Fail(NTE_BAD_KEYSET);
  *provider = reinterpret_cast<ULONG_PTR>(plat::InsertHandle(std::make_shared<Provider>()));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Copies a parameter out with the system's size rules.
BOOL CopyParam(const void* value, DWORD size, BYTE* data, DWORD* length) {
  if (data == nullptr) {
    *length = size;
    return TRUE;
  }
  // With *length at 10 and a 16-byte digest, nothing is copied, *length becomes 16 and the call
  // fails with ERROR_MORE_DATA.
  if (*length < size) {
    *length = size;
    return Fail(ERROR_MORE_DATA);
  }
  std::memcpy(data, value, size);
  *length = size;
  return TRUE;
}

}  // namespace

extern "C" BOOL CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* /*providerName*/,
                                     DWORD providerType, DWORD flags) {
  return AcquireVerifyContext(provider, container != nullptr && *container != '\0', providerType, flags);
}

extern "C" BOOL CryptAcquireContextW(HCRYPTPROV* provider, const WCHAR* container, const WCHAR* /*providerName*/,
                                     DWORD providerType, DWORD flags) {
  return AcquireVerifyContext(provider, container != nullptr && *container != L'\0', providerType, flags);
}

extern "C" BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  // The typed lookup keeps a hash handle from being removed through this call.
  if (!Lookup<Provider>(provider)) return Fail(ERROR_INVALID_HANDLE);
  plat::RemoveHandle(AsHandle(provider));
  return TRUE;
}

extern "C" BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  if (hash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The context is only checked here; the hash keeps no reference to it and so goes on working
  // after the context is released.
  if (!Lookup<Provider>(provider)) return Fail(NTE_BAD_UID);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (algorithm != CALG_MD5 || key != 0) return Fail(NTE_BAD_ALGID);
  auto object = std::make_shared<Md5Hash>();
  if (!object->Start()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  *hash = reinterpret_cast<ULONG_PTR>(plat::InsertHandle(std::move(object)));
  return TRUE;
}

extern "C" BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
  auto object = Lookup<Md5Hash>(hash);
  if (!object) return Fail(NTE_BAD_HASH);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (data == nullptr && length != 0) return Fail(ERROR_INVALID_PARAMETER);
  if (object->finished()) return Fail(NTE_BAD_HASH_STATE);
  // Zero bytes succeed without reaching OpenSSL, which is why a null pointer is accepted with a
  // zero length.
  if (length != 0 && !object->Add(data, length)) return Fail(NTE_BAD_HASH);
  return TRUE;
}

extern "C" BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  auto object = Lookup<Md5Hash>(hash);
  if (!object) return Fail(NTE_BAD_HASH);
  if (length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  switch (param) {
    case HP_HASHVAL:
      // This runs before CopyParam looks at the buffer, so even a size query with null data ends
      // the hash, and a later CryptHashData fails with NTE_BAD_HASH_STATE.
      if (!object->Finish()) return Fail(NTE_BAD_HASH);
      return CopyParam(object->value(), 16, data, length);
    case HP_HASHSIZE: {
      // The size is fixed for MD5, so asking for it leaves the hash open for more data.
      const DWORD size = 16;
      return CopyParam(&size, sizeof(size), data, length);
    }
    case HP_ALGID: {
      const ALG_ID id = CALG_MD5;
      return CopyParam(&id, sizeof(id), data, length);
    }
    default:
      return Fail(NTE_BAD_TYPE);
  }
}

extern "C" BOOL CryptDestroyHash(HCRYPTHASH hash) {
  if (!Lookup<Md5Hash>(hash)) return Fail(NTE_BAD_HASH);
  plat::RemoveHandle(AsHandle(hash));
  return TRUE;
}
