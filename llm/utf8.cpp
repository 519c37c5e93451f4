/*
 * Checks, repairs, measures and cuts UTF-8 text. Validation and repair walk the bytes through one
 * shared classifier, while length and prefix only tell lead bytes from continuation bytes and so
 * rely on valid input.
 */
#include "llm/utf8.h"

namespace harkwell::llm {

namespace {

// Length of the well-formed sequence starting at `i`, or, when it is ill-formed, minus the
// length of its maximal subpart (at least 1).
int sequence_at(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    int need;
    // Narrowed below for four lead bytes: E0 and F0 would otherwise allow overlong forms, ED
    // surrogates, and F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
    else if (b0 == 0xE0) need = 3, lo = 0xA0;
    else if (b0 == 0xED) need = 3, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF) need = 3;
    else if (b0 == 0xF0) need = 4, lo = 0x90;
    else if (b0 == 0xF4) need = 4, hi = 0x8F;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 4;
    else return -1;
    int have = 1;
    while (have < need) {
        if (i + static_cast<std::size_t>(have) >= s.size()) return -have;
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(have)]);
        const bool fits = have == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        // The byte that does not fit is left out of the length, so it is examined again as a
        // possible start.
        if (!fits) return -have;
        ++have;
    }
    return need;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequence_at(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first estimate: a single bad byte FF grows to three.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequence_at(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            // One mark per ill-formed part: E2 82 41 yields -2, then one U+FFFD, and the walk
            // resumes at 41, "A".
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view text) noexcept {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts where the next code point starts, keeping the last one whole: "aéb" with count
            // 2 gives its first 3 bytes. The view points into the caller's text.
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

}  // namespace harkwell::llm
