/*
 * Expands printf-style formats over values that the header has already turned into FmtArg texts
 * and numbers, and gives the shortest float and the duration texts that the default forms use.
 * ExpandFormat scans the format and copies literal runs. For each verb it parses flags, width and
 * precision into a Spec and consumes one argument, plus one per '*'. Expand1 then picks a body
 * builder by verb and argument kind, and Pad applies the width. A kind that does not fit the verb,
 * a missing argument and leftover arguments each become a marker text in the output.
 */
#include "platform/format.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "platform/text.h"

namespace platform {
namespace {

// A width or precision of -1 means it was not given.
struct Spec {
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int precision = -1;
};

void Pad(std::string& out, std::string_view body, const Spec& spec,
         bool numeric) {
  // An unset width (-1) gives a negative pad, so the body goes out unchanged. '-' wins over '0'.
  int pad = spec.width - static_cast<int>(body.size());
  if (pad <= 0) {
    out += body;
    return;
  }
  if (spec.minus) {
    out += body;
    out.append(pad, ' ');
  } else if (spec.zero && numeric) {
    // Only a leading '-' or '+' stays in front of the zeros, e.g. body "-42" at width 6 gives
    // "-00042".
    std::size_t sign =
        (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(pad, '0');
    out += body.substr(sign);
  } else {
    out.append(pad, ' ');
    out += body;
  }
}

// Writes the argument's %v text, e.g. %d of the string abc gives "%!d(string=abc)". A nil argument
// gives "%!d(<nil>)".
void BadVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind == FmtArg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += a.type;
    out += '=';
    out += a.text;
  }
  out += ')';
}

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. Other control bytes become
// \xNN, e.g. byte 1 gives \x01.
std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          q += buf;
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  q += '"';
  return q;
}

// Negates in unsigned arithmetic, so the most negative int64 still yields its magnitude 2^63. 70
// bytes hold the 64 digits of base 2.
std::string IntText(const FmtArg& a, const Spec& spec, int base, bool upper) {
  bool neg = a.kind == FmtArg::Kind::kInt && a.i < 0;
  std::uint64_t mag = a.kind == FmtArg::Kind::kInt
                          ? (neg ? 0 - static_cast<std::uint64_t>(a.i)
                                 : static_cast<std::uint64_t>(a.i))
                          : a.u;
  char buf[70];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) digits = AsciiUpper(digits);
  // Precision counts digits without sign or prefix, e.g. -5 with precision 3 gives "-005".
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, spec.precision - digits.size(), '0');
  }
  // Only base 16 gets a '#' prefix; octal and binary get none.
  if (spec.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  if (neg) {
    digits.insert(0, "-");
  } else if (spec.plus) {
    digits.insert(0, "+");
  } else if (spec.space) {
    digits.insert(0, " ");
  }
  return digits;
}

// Width is left to Pad, so only sign flags and precision go into the C format.
std::string FloatVerb(double v, const Spec& spec, char verb) {
  if (verb == 'v') return FloatText(v);
  std::string fmt = "%";
  if (spec.plus) fmt += '+';
  if (spec.space) fmt += ' ';
  if (spec.sharp) fmt += '#';
  fmt += '.';
  fmt += std::to_string(spec.precision >= 0 ? spec.precision
                                            : (verb == 'g' ? -1 : 6));
  // %g without a precision gives the shortest round-trip form rather than C's six significant
  // digits.
  if (spec.precision < 0 && verb == 'g') return FloatText(v);
  fmt += verb;
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt.c_str(), v);
  return buf;
}

// %v: the value's default form. "+" on %v asks for field names, never for a
// sign.
void DefaultForm(std::string& out, const Spec& spec, const FmtArg& a) {
  using K = FmtArg::Kind;
  // Floats are padded as numbers, so '0' puts zeros after the sign.
  if (a.kind == K::kFloat) {
    Pad(out, FloatText(a.f), spec, true);
  } else if ((a.kind == K::kInt || a.kind == K::kUint) && spec.zero) {
    // On %v, '+' and ' ' must not add a sign, so they are cleared before the digits are rebuilt
    // for zero padding.
    Spec s = spec;
    s.plus = false;
    s.space = false;
    Pad(out, IntText(a, s, 10, false), spec, true);
  } else {
    Pad(out, spec.plus ? a.plus_text : a.text, spec,
        a.kind == K::kInt || a.kind == K::kUint);
  }
}

// %x and %X of a text: two hex digits per byte.
std::string HexOfBytes(std::string_view text, bool upper) {
  // Each byte gives two digits, e.g. "Hi" gives "4869". The buffer holds two digits and the
  // terminator.
  std::string hex;
  char buf[4];
  for (unsigned char c : text) {
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", c);
    hex += buf;
  }
  return hex;
}

// %c: the code point's UTF-8 bytes.
std::string Utf8Of(std::uint32_t cp) {
  // The byte count grows with the code point, e.g. 0xE9 gives C3 A9 and 0x20AC gives E2 82 AC.
  std::string enc;
  if (cp < 0x80) {
    enc += static_cast<char>(cp);
  } else if (cp < 0x800) {
    enc += static_cast<char>(0xC0 | (cp >> 6));
    enc += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    enc += static_cast<char>(0xE0 | (cp >> 12));
    enc += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    enc += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    enc += static_cast<char>(0xF0 | (cp >> 18));
    enc += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    enc += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    enc += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return enc;
}

void Expand1(std::string& out, char verb, const Spec& spec, const FmtArg& a) {
  using K = FmtArg::Kind;
  // Each case returns only when the kind fits; the others break out to the mismatch text, e.g. %s
  // of an int gives "%!s(int=5)".
  switch (verb) {
    case 'v':
      DefaultForm(out, spec, a);
      return;
    case 'w':
      // Error-wrapping verb of error texts built with this formatter: the
      // error's text.
      if (a.kind == K::kError) {
        Pad(out, a.text, spec, false);
        return;
      }
      break;
    case 's':
      if (a.kind == K::kString || a.kind == K::kError || a.kind == K::kOther) {
        std::string_view t = a.text;
        // Precision cuts the text by bytes: "%.2s" of "abcdef" gives "ab".
        if (spec.precision >= 0 &&
            static_cast<int>(t.size()) > spec.precision) {
          t = t.substr(0, spec.precision);
        }
        Pad(out, t, spec, false);
        return;
      }
      break;
    case 'q':
      if (a.kind == K::kString || a.kind == K::kError) {
        Pad(out, Quote(a.text), spec, false);
        return;
      }
      break;
    case 'd':
      if (a.kind == K::kInt || a.kind == K::kUint) {
        Pad(out, IntText(a, spec, 10, false), spec, true);
        return;
      }
      break;
    case 'x':
    case 'X':
      if (a.kind == K::kInt || a.kind == K::kUint) {
        Pad(out, IntText(a, spec, 16, verb == 'X'), spec, true);
        return;
      }
      if (a.kind == K::kString) {
        Pad(out, HexOfBytes(a.text, verb == 'X'), spec, false);
        return;
      }
      break;
    case 'o':
    case 'b':
      if (a.kind == K::kInt || a.kind == K::kUint) {
        Pad(out, IntText(a, spec, verb == 'o' ? 8 : 2, false), spec, true);
        return;
      }
      break;
    case 'c':
      if (a.kind == K::kInt || a.kind == K::kUint) {
        Pad(out,
            Utf8Of(static_cast<std::uint32_t>(a.kind == K::kInt ? a.i : a.u)),
            spec, false);
        return;
      }
      break;
    case 't':
      if (a.kind == K::kBool) {
        Pad(out, a.text, spec, false);
        return;
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind == K::kFloat) {
        // 'F' is handed on as 'f', the C conversion with the same output here.
        Pad(out, FloatVerb(a.f, spec, verb == 'F' ? 'f' : verb), spec, true);
        return;
      }
      break;
    default:
      break;
  }
  BadVerb(out, verb, a);
}

}  // namespace

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero is handled here so that a negative zero keeps its "-".
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits, then the %g choice between plain and exponent
  // form with the exponent limit of 21 that the default form uses.
  char buf[64];
  // Scientific to_chars yields the shortest round-trip digits and a decimal exponent, e.g. 1234.5
  // gives "1.2345e+03", so digits "12345" and exp 3, which come out below as "1234.5".
  auto r =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::size_t epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  std::string mant = sci.substr(0, epos);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // Small or huge values use exponent form with at least two exponent digits, e.g. 1e21 gives
  // "1e+21" and 0.00001 gives "1e-05". 0.0001 (exp -4) stays plain as "0.0001".
  if (exp < -4 || exp >= 21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+',
                  exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(-exp - 1, '0') + digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    // Fewer digits than the integer part needs are filled with zeros, e.g. 1e20 gives "1" and
    // twenty zeros.
    out += digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

std::string DurationText(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Unsigned negation keeps the most negative count from overflowing.
  std::uint64_t u =
      neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  // Fractional digits without trailing zeros.
  auto frac = [](std::uint64_t v, int prec) {
    std::string s =
        std::to_string(v / static_cast<std::uint64_t>(std::pow(10, prec)));
    std::uint64_t rest = v % static_cast<std::uint64_t>(std::pow(10, prec));
    if (rest) {
      std::string r = std::to_string(rest);
      // The remainder is padded on the left to prec digits before trailing zeros go, e.g. 1005ns
      // gives rest "005", then "1.005" plus the micro unit.
      r.insert(0, prec - r.size(), '0');
      while (!r.empty() && r.back() == '0') r.pop_back();
      s += "." + r;
    }
    return s;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = frac(u, 3) + "\xC2\xB5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    // Seconds are what is left of the last whole minute, e.g. 3723.5e9 ns gives 62 minutes and
    // "3.5s", then "1h2m3.5s". Whole hours give "2h0m0s".
    std::uint64_t secs_ns = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    out = frac(secs_ns, 9) + "s";
    if (mins > 0) {
      std::uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string ExpandFormat(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  // The reservation is only a size guess, and out grows past it as needed.
  out.reserve(f.size() + 16 * args.size());
  std::size_t argi = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      std::size_t next = f.find('%', i);
      if (next == std::string_view::npos) next = f.size();
      out += f.substr(i, next - i);
      i = next;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      // A format ending in a lone '%' writes this marker and ends the scan.
      out += "%!(NOVERB)";
      break;
    }
    // "%%" writes one '%' and consumes no argument.
    if (f[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec spec;
    // Flags may come in any order and repeat, and the loop stops at the first other character.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '+') {
        spec.plus = true;
      } else if (fl == '-') {
        spec.minus = true;
      } else if (fl == '#') {
        spec.sharp = true;
      } else if (fl == '0') {
        spec.zero = true;
      } else if (fl == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    auto read_num = [&](int& target) {
      // '*' always consumes an argument. A non-int argument leaves the target unchanged. A
      // negative one acts as unset, since Pad and the precision checks ignore values below zero.
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind == FmtArg::Kind::kInt) {
          target = static_cast<int>(args[argi].i);
        }
        ++argi;
        return;
      }
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
        // Clamping keeps a long run of digits from overflowing int.
        if (n > 100000) n = 100000;
        ++i;
      }
      if (n >= 0) target = n;
    };
    read_num(spec.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A '.' with no digits means precision 0, e.g. "%.f".
      spec.precision = 0;
      read_num(spec.precision);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // A verb with no argument left writes e.g. "%!d(MISSING)", and the scan goes on.
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    Expand1(out, verb, spec, args[argi++]);
  }
  if (argi < args.size()) {
    // Leftover arguments are listed once at the end, e.g. "%!(EXTRA int=1, string=x)".
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type + "=" + args[k].text;
    }
    out += ')';
  }
  return out;
}

}  // namespace platform
