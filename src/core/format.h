// printf-style message formatting with the verbs our messages use:
//   %s text  %d integer  %t true/false  %v natural form  %q Go-quoted text
//   %w an error, kept as the cause by Errorf  %g Go's shortest %g  %x hex  %%
// Flags '-' and '0' and a width are honoured; %.Nf gives N fraction digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"

namespace tallywick {

class FormatArg {
 public:
  FormatArg(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  FormatArg(std::string s) : v_(std::move(s)) {}             // NOLINT
  FormatArg(std::string_view s) : v_(std::string(s)) {}      // NOLINT
  FormatArg(bool b) : v_(b) {}                               // NOLINT
  FormatArg(double d) : v_(d) {}                             // NOLINT
  FormatArg(float d) : v_(static_cast<double>(d)) {}         // NOLINT
  FormatArg(Error e) : v_(std::move(e)) {}                   // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  FormatArg(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }

  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Error>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, A&&... args) {
  return FormatArgs(format, {FormatArg(std::forward<A>(args))...});
}

// Formats like Sprintf; the first %w argument becomes the cause of the
// returned error, so Is and As still find it.
Error ErrorfArgs(std::string_view format, const std::vector<FormatArg>& args);

template <class... A>
Error Errorf(std::string_view format, A&&... args) {
  return ErrorfArgs(format, {FormatArg(std::forward<A>(args))...});
}

// Go's strconv.Quote: double quotes, backslash escapes, non-printable runes
// as \x.., \u.... or \U........, invalid UTF-8 bytes as \x...
std::string Quote(std::string_view s);

// The shortest decimal text that reads back to the same double, never with
// an exponent ("0.1", "1234567", "100000000000000000000000"). NaN and
// infinities are written "NaN", "+Inf", "-Inf".
std::string NumberText(double v);

// `x` rounded to 15 significant digits, the precision a double really
// carries through a sum or a scale: 0.1 + 0.2 gives 0.3, and 239 × 0.1 gives
// 23.9, so the shortest text of a scaled value is what a person typed.
double tidy(double x);

// Go's %g (strconv 'g', shortest): exponent form when the decimal exponent
// is below -4 or at least 6 ("1e+06", "1e-05", "123456.7").
std::string GoG(double v);

}  // namespace tallywick
