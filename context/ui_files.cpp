#include "context/ui_files.h"

#include <brotli/decode.h>


#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace harkwell::context {

std::optional<std::string> brotli_decompress(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  constexpr std::size_t kBuffer = 4096;
  std::string out;
  out.reserve(stored.size());
  std::array<std::uint8_t, kBuffer> buffer;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t remaining = stored.size();
  for (;;) {
    std::size_t avail_in = std::min(remaining, kBuffer);
    const std::uint8_t* in = next_in;
    std::size_t avail_out = buffer.size();
    std::uint8_t* out_ptr = buffer.data();
    auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &in, &avail_out, &out_ptr, nullptr);
    std::size_t consumed = static_cast<std::size_t>(in - next_in);
    next_in = in;
    remaining -= consumed;
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (remaining != 0) return std::nullopt;  // bytes after the stream
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && remaining == 0) return std::nullopt;
  }
}

std::uint64_t ui_path_hash(std::string_view path) {
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (unsigned char c : path) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

namespace {

std::uint64_t mix(std::uint64_t h, std::uint32_t seed) {
  std::uint64_t z = h ^ (seed * 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

const UiEntry* UiFileTable::find(std::string_view path) const {
  if (lookup_.seeds.empty() || lookup_.slots.empty()) return nullptr;
  const std::uint64_t h = ui_path_hash(path);
  const std::uint32_t seed = lookup_.seeds[(h >> 32) % lookup_.seeds.size()];
  const std::int32_t index = lookup_.slots[mix(h, seed) % lookup_.slots.size()];
  if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return nullptr;
  const UiEntry& entry = entries_[static_cast<std::size_t>(index)];
  return entry.path == path ? &entry : nullptr;
}

std::optional<std::string> UiFileTable::get(std::string_view path) const {
  const UiEntry* entry = find(path);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->stored);
}

std::vector<std::string_view> UiFileTable::script_hashes(std::string_view) const {
  return {script_hashes_.begin(), script_hashes_.end()};
}

}  // namespace harkwell::context
