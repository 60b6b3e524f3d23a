"""Writes kestrel_src/columns/decades.hpp: for each k, the smallest binary64 value at or above 10^k,
found in exact arithmetic, so that `x >= at_least_ten_to[k]` says exactly whether x >= 10^k.

    python3 tools/decades.py > kestrel_src/columns/decades.hpp
"""

from __future__ import annotations

import math
from fractions import Fraction

LOWEST, HIGHEST = -323, 309  # the powers a decade's test compares with (see decades.hpp)


def at_least(k: int) -> float:
    power = Fraction(10) ** k
    if power > Fraction(2) ** 1024:
        return math.inf
    x = float(power)
    if Fraction(x) < power:
        x = math.nextafter(x, math.inf)
    return x


def main() -> None:
    values = [at_least(k) for k in range(LOWEST, HIGHEST + 1)]
    print("// The decade of a value: floor(log10(x)) for a finite x > 0, exact (decades.py")
    print("// in tools/ writes this file). x lies in [2^e, 2^(e+1)), so its decade is")
    print("// floor(e * log10(2)) or the one above, and one comparison with the smallest")
    print("// binary64 value at or above a power of ten decides which.")
    print("#pragma once")
    print()
    print("#include <bit>")
    print("#include <cstdint>")
    print()
    print("namespace kestrel::columns {")
    print()
    print("inline constexpr int lowest_decade = -324;  // of the smallest subnormal")
    print("inline constexpr int highest_decade = 308;  // of the largest finite value")
    print("inline constexpr int decade_count = highest_decade - lowest_decade + 1;")
    print()
    print(f"// at_least_ten_to[k - ({LOWEST})]: the smallest binary64 value >= 10^k, k = {LOWEST}..{HIGHEST}")
    print("// (infinity for 10^309, above every finite value).")
    print("// clang-format off")
    print("inline constexpr double at_least_ten_to[] = {")
    for i in range(0, len(values), 3):
        row = ", ".join("__builtin_inf()" if math.isinf(v) else v.hex() for v in values[i : i + 3])
        print(f"    {row},")
    print("};")
    print("// clang-format on")
    print()
    print("// The decade of x, a finite binary64 value above zero.")
    print("constexpr int decade_of(double x) noexcept {")
    print("  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);")
    print("  const int biased = static_cast<int>(bits >> 52);")
    print("  // floor(log2(x)); a subnormal's from its highest set bit.")
    print("  const int e = biased != 0 ? biased - 1023 : -1074 + 63 - std::countl_zero(bits);")
    print("  // floor(e * log10(2)) for |e| <= 1650.")
    print("  const int d = (e * 78913) >> 18;")
    print(f"  return x >= at_least_ten_to[d + 1 - ({LOWEST})] ? d + 1 : d;")
    print("}")
    print()
    print("// The decades of the binades (the values of one biased exponent): at most")
    print("// one power of ten lies inside a binade, so the values of binade b are of")
    print("// decade below[b], or below[b] + 1 when at or above at_least[b] (infinity")
    print("// when no power of ten lies inside). Binade 0 holds zero and the")
    print("// subnormals, which at_least[0] (the smallest subnormal) parts; the")
    print("// subnormals' decades and binade 2047 (infinities, NaN) are left out.")
    print("struct binade_decades {")
    print("  double at_least[2048];")
    print("  int below[2048];")
    print("};")
    print()
    print("constexpr binade_decades make_binade_decades() noexcept {")
    print("  binade_decades t{};")
    print("  for (std::uint64_t b = 0; b < 2048; ++b) {")
    print("    t.at_least[b] = __builtin_inf();")
    print("    if (b == 0) t.at_least[b] = std::bit_cast<double>(std::uint64_t{1});")
    print("    if (b == 0 || b == 2047) continue;")
    print("    const int low = decade_of(std::bit_cast<double>(b << 52));")
    print("    const int high = decade_of(std::bit_cast<double>((b << 52) | ((std::uint64_t{1} << 52) - 1)));")
    print("    t.below[b] = low;")
    print(f"    if (high != low) t.at_least[b] = at_least_ten_to[high - ({LOWEST})];")
    print("  }")
    print("  return t;")
    print("}")
    print()
    print("inline constexpr binade_decades binades = make_binade_decades();")
    print()
    print("}  // namespace kestrel::columns")


if __name__ == "__main__":
    main()
