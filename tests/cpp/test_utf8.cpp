// The one-window UTF-8 check of short column texts against the byte-wise
// check: every text of one or two bytes, every text of three bytes drawn from
// the bytes at the edges of the encoding, and random texts of up to sixteen
// such bytes with random bytes around them. Prints the first mismatches and
// exits with 1 when there is any.
#include <cstdio>
#include <random>

#include "columns/utf8.hpp"

using kestrel::columns::is_utf8;
using kestrel::columns::is_utf8_window;

namespace {

constexpr unsigned char edges[] = {0x00, 0x30, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                   0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
constexpr std::size_t edge_count = sizeof edges;

char buffer[64];
char* const text = buffer + 32;  // sixteen readable bytes before any text
long checked = 0, mismatches = 0;

void check(std::size_t n) {
  ++checked;
  const bool bytewise = is_utf8(std::string_view(text, n));
  const bool window = is_utf8_window(text + n, n);
  if (bytewise == window) return;
  if (mismatches++ < 5) {
    std::printf("mismatch:");
    for (std::size_t i = 0; i < n; ++i) std::printf(" %02x", static_cast<unsigned char>(text[i]));
    std::printf(" (byte-wise %d, window %d)\n", bytewise, window);
  }
}

}  // namespace

int main() {
  for (unsigned x = 0; x < 65536; ++x) {
    text[0] = static_cast<char>(x);
    text[1] = static_cast<char>(x >> 8);
    check(2);
    if (x < 256) check(1);
  }
  for (std::size_t a = 0; a < edge_count; ++a)
    for (std::size_t b = 0; b < edge_count; ++b)
      for (std::size_t c = 0; c < edge_count; ++c) {
        text[0] = static_cast<char>(edges[a]);
        text[1] = static_cast<char>(edges[b]);
        text[2] = static_cast<char>(edges[c]);
        check(3);
      }
  std::mt19937_64 random(1);
  for (int round = 0; round < 2'000'000; ++round) {
    const std::size_t n = 1 + random() % 16;
    for (char& byte : buffer) byte = static_cast<char>(random());
    for (std::size_t k = 0; k < n; ++k) text[k] = static_cast<char>(edges[random() % edge_count]);
    check(n);
  }
  std::printf("%ld texts, %ld mismatches\n", checked, mismatches);
  return mismatches != 0;
}
