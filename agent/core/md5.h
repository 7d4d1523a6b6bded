// MD5 digests (RFC 1321) as raw 16-byte values: buffers through the class's own code, files through
// the system's digest service with the class's own code as the fallback. `CMd5` has no data, so an
// instance on the stack serves anywhere; every computation's state lives in a caller's context.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

struct Md5Context {
  uint32_t countLow;  // bit count of the message so far
  uint32_t countHigh;
  unsigned char digest[16];  // filled by Md5Final
  unsigned char buffer[64];  // the block being gathered
  uint32_t state[4];
};

// The interface the libraries share; its eight operations keep this slot order.
class IMd5 {
 public:
  virtual BOOL GetFileMd5(const char* path, unsigned char* digest) = 0;
  virtual BOOL GetBufferMd5(const unsigned char* bytes, unsigned length, unsigned char* digest) = 0;
  virtual BOOL CompareFileMd5(const char* path, const unsigned char* expected, int* equal) = 0;
  virtual BOOL CompareBufferMd5(const unsigned char* bytes, unsigned length, const unsigned char* expected,
                                int* equal) = 0;
  virtual BOOL Md5Init(Md5Context* context) = 0;
  virtual BOOL Md5Update(Md5Context* context, const unsigned char* bytes, unsigned length) = 0;
  virtual BOOL Md5Final(Md5Context* context) = 0;
  virtual BOOL Md5Transform(const uint32_t* block, uint32_t* state) = 0;

 protected:
  ~IMd5() = default;
};

class CMd5 final : public IMd5 {
 public:
  BOOL GetFileMd5(const char* path, unsigned char* digest) override;
  BOOL GetBufferMd5(const unsigned char* bytes, unsigned length, unsigned char* digest) override;
  BOOL CompareFileMd5(const char* path, const unsigned char* expected, int* equal) override;
  BOOL CompareBufferMd5(const unsigned char* bytes, unsigned length, const unsigned char* expected,
                        int* equal) override;
  BOOL Md5Init(Md5Context* context) override;
  BOOL Md5Update(Md5Context* context, const unsigned char* bytes, unsigned length) override;
  BOOL Md5Final(Md5Context* context) override;
  // The 64-step block transform over 16 little-endian words, added into the state.
  BOOL Md5Transform(const uint32_t* block, uint32_t* state) override;

  BOOL GetFileMd5W(const wchar_t* path, unsigned char* digest);
  // From the handle's current position to its end; the handle stays open.
  BOOL GetFileHandleMd5(HANDLE file, unsigned char* digest);
  // Through the system's digest service.
  BOOL GetFileMd5CryptoApiW(const wchar_t* path, unsigned char* digest);
  BOOL GetFileMd5CryptoApi(const char* path, unsigned char* digest);
};

// The system's digest service first, the class's own code when that does not succeed.
bool ComputeFileMd5W(const wchar_t* path, unsigned char* digest);
bool ComputeFileMd5(const char* path, unsigned char* digest);
// The system's digest service, for paths longer than 260 characters as well.
bool ComputeLongPathFileMd5W(const wchar_t* path, unsigned char* digest);
