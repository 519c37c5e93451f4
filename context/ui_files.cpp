#include "context/ui_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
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

std::string mime_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"css", "text/css"},          {"gif", "image/gif"},          {"htm", "text/html"},
      {"html", "text/html"},        {"ico", "image/x-icon"},       {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},        {"js", "text/javascript"},     {"json", "application/json"},
      {"map", "application/json"},  {"md", "text/markdown"},       {"mjs", "text/javascript"},
      {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},          {"otf", "font/otf"},
      {"png", "image/png"},         {"svg", "image/svg+xml"},      {"ttf", "font/ttf"},
      {"txt", "text/plain"},        {"wasm", "application/wasm"},  {"wav", "audio/wav"},
      {"webmanifest", "application/manifest+json"},                {"webp", "image/webp"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},       {"xml", "application/xml"},
  };
  auto slash = path.find_last_of("/\\");
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) {
      std::string mime(type);
      if (mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml") {
        mime += ";charset=utf-8";
      }
      return mime;
    }
  }
  return "application/octet-stream";
}

std::string table_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      raw.push_back(text[i]);
    }
  }
  // Replace each invalid UTF-8 sequence by U+FFFD.
  std::string out;
  out.reserve(raw.size());
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  std::size_t n = raw.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      // One replacement for the longest start of a sequence, as browsers do.
      std::size_t skip = 1;
      while (len > 1 && skip < len && i + skip < n && (s[i + skip] & 0xC0) == 0x80) ++skip;
      out += "\xEF\xBF\xBD";
      i += skip;
    }
  }
  return out;
}

std::optional<ServedFile> serve_ui_path(const UiFileTable& table, std::string_view url_path) {
  std::string path = percent_decode(url_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    std::string key = table_path(candidate);
    if (auto bytes = table.get(key)) return ServedFile{key, std::move(*bytes), mime_type(key)};
  }
  return std::nullopt;
}

}  // namespace harkwell::context
