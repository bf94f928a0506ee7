// zstd's encoder and decoder contexts, owned: freed with the owner, and never null.
#pragma once

#include <memory>
#include <new>

#include <zstd.h>

namespace Kavex::InstallerCore {

struct ZstdFree {
  void operator()(ZSTD_CCtx* encoder) const noexcept { ZSTD_freeCCtx(encoder); }
  void operator()(ZSTD_DCtx* decoder) const noexcept { ZSTD_freeDCtx(decoder); }
};

using ZstdEncoder = std::unique_ptr<ZSTD_CCtx, ZstdFree>;
using ZstdDecoder = std::unique_ptr<ZSTD_DCtx, ZstdFree>;

// Throws std::bad_alloc when zstd cannot make one.
inline ZstdEncoder newZstdEncoder() {
  ZstdEncoder encoder(ZSTD_createCCtx());
  if (!encoder) throw std::bad_alloc();
  return encoder;
}

inline ZstdDecoder newZstdDecoder() {
  ZstdDecoder decoder(ZSTD_createDCtx());
  if (!decoder) throw std::bad_alloc();
  return decoder;
}

}  // namespace Kavex::InstallerCore
