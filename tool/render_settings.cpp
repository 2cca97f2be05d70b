/*
 * Turns the values a render was given into checked settings, then uses them to place one layer in
 * its frame. CheckRenderValues looks at the values alone and throws UsageError at the first one it
 * refuses. PlaceLayer takes those settings with a layer's size and own geometry, and refuses what
 * only shows once these are known. Both spell names through ValueName, so a message fits either
 * the command line or a keyword argument. No state is kept between calls, so settings checked once
 * can place more than one layer.
 */
#include "tool/render_settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <optional>

#include "plates/errors.h"
#include "plates/messages.h"
#include "tool/value_checks.h"

namespace speckwell::tool {
namespace {

using host::kMaxGrainSize;
using host::kMaxPercent;

// "A<sep>B" with two whole numbers, each optionally negative when
// `signed_values`; <sep> is any one of `separators`.
IntPair ParsePair(const std::string& text, std::string_view separators, bool signed_values,
                  const std::string& name, std::string_view form) {
  const auto fail = [&] {
    return plates::UsageError(name + ": " + plates::Quoted(text) + " is not " + std::string(form));
  };
  // The first separator makes the cut. A second one stays in the right-hand part and is refused
  // there: "1,2,3" leaves "2,3", where from_chars stops at the comma.
  const size_t cut = text.find_first_of(separators);
  if (cut == std::string::npos) throw fail();
  int32_t values[2] = {0, 0};
  const std::string_view parts[2] = {std::string_view(text).substr(0, cut),
                                     std::string_view(text).substr(cut + 1)};
  for (int i = 0; i < 2; ++i) {
    const char* begin = parts[i].data();
    const char* end = begin + parts[i].size();
    // from_chars would accept a minus by itself, so an unsigned pair is refused here: `digits`
    // stays on the '-', which is no digit. A lone "-" leaves no digits at all.
    const char* digits = (signed_values && begin != end && *begin == '-') ? begin + 1 : begin;
    if (digits == end || *digits < '0' || *digits > '9') throw fail();
    auto [stop, ec] = std::from_chars(begin, end, values[i]);
    // Catches a number beyond 32 bits, such as 2147483648, and characters left over after the
    // digits.
    if (ec != std::errc() || stop != end) throw fail();
  }
  return {values[0], values[1]};
}

// "0.5", ".25" or "1" as the fraction N/D it spells, in lowest terms, so
// that 0.5 renders as 1/2 does; none for anything else.
std::optional<std::pair<int64_t, int64_t>> ParseDecimalFraction(std::string_view text) {
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto all_digits = [](std::string_view digits) {
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Nine places keep 10^places within a 32-bit denominator.
  if (whole.size() + fraction.size() == 0 || whole.size() > 9 || fraction.size() > 9 ||
      !all_digits(whole) || !all_digits(fraction)) {
    // The sizes refuse an empty text and a lone "."; the digit test refuses signs, exponents and a
    // second point, which lands in `fraction`.
    return std::nullopt;
  }
  int64_t denominator = 1;
  for (size_t i = 0; i < fraction.size(); ++i) denominator *= 10;
  int64_t numerator = 0;
  // Both parts are read as one number: "0.25" gives 025, so 25 over 100. At most 18 digits come
  // together, which fits 64 bits.
  for (const char c : std::string(whole) + std::string(fraction)) {
    numerator = numerator * 10 + (c - '0');
  }
  // 25 and 100 share 25, giving 1/4. A zero numerator counts as 1 here, so "0.0" stays 0/10, for
  // the caller to refuse.
  const int64_t common = std::gcd(std::max<int64_t>(numerator, 1), denominator);
  return std::pair{numerator / common, denominator / common};
}

}  // namespace

std::string SizeText(int64_t w, int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

std::string ValueName(ValueNames names, std::string_view keyword) {
  if (names == ValueNames::kKeywords) return std::string(keyword);
  // The options whose spelling is not the keyword's.
  if (keyword == "input") return "-i";
  if (keyword == "output") return "-o";
  if (keyword == "allow_formats") return "--allow-format";
  std::string option = "--";
  for (char c : keyword) option += c == '_' ? '-' : c;
  return option;
}

RenderSettings CheckRenderValues(const RenderValues& o, ValueNames names) {
  const auto name = [&](std::string_view keyword) { return ValueName(names, keyword); };
  RenderSettings settings;
  const auto kind = host::ParseKind(o.noise);
  if (!kind) {
    throw plates::UsageError(name("noise") + ": unknown kind " + plates::Quoted(o.noise) +
                             " (uniform, squared, grain, linear, smooth, cubic, coarse or 1 to 7)");
  }
  settings.controls.noise_type = *kind;

  const auto match_name = host::ParseVariant(o.variant);
  if (!match_name) {
    throw plates::UsageError(name("variant") + ": unknown variant " + plates::Quoted(o.variant) +
                             " (float or fixed)");
  }
  settings.match_name = *match_name;

  // `amounts` and `keywords` are matched by index, so they must keep the same order or a message
  // names the wrong value.
  const std::array<double, 3> amounts = {o.hue, o.lightness, o.saturation};
  const char* keywords[3] = {"hue", "lightness", "saturation"};
  for (size_t i = 0; i < 3; ++i) CheckRange(name(keywords[i]), amounts[i], 0.0, kMaxPercent);
  host::SetAmounts(settings.controls, amounts);
  CheckRange(name("grain_size"), o.grain_size, 0.0, kMaxGrainSize);
  // Dereferenced without a test: this rests on the range check just before, so kMaxGrainSize must
  // stay within what NearestFixed16 can convert.
  settings.controls.grain_size = *host::NearestFixed16(o.grain_size);

  // The phase has no range check of its own; an empty result from the conversion is what marks it
  // as out of range.
  const auto phase = host::NearestFixed16(o.phase);
  if (!phase) {
    throw plates::UsageError(name("phase") + ": " + FormatNumber(o.phase) +
                             " degrees is outside what the Noise Phase control holds (" +
                             std::string(host::kPhaseRangeText) + ")");
  }
  settings.controls.phase = *phase;

  if (!o.tile.empty()) {
    settings.tile = ParsePair(o.tile, ",", true, name("tile"), "X,Y (two whole numbers)");
    // The origin handed to the plug-in is the negated position.
    if (settings.tile->first == std::numeric_limits<int32_t>::min() ||
        settings.tile->second == std::numeric_limits<int32_t>::min()) {
      throw plates::UsageError(name("tile") + ": " + plates::Quoted(o.tile) +
                               " lies outside -2147483647 to 2147483647");
    }
  }
  if (!o.frame_size.empty()) {
    settings.frame_size =
        ParsePair(o.frame_size, ",x", false, name("frame_size"), "W,H or WxH (two whole numbers)");
    // The unsigned parse has already refused negative sizes, so this catches a zero such as
    // "0,100".
    if (settings.frame_size->first < 1 || settings.frame_size->second < 1) {
      throw plates::UsageError(name("frame_size") + ": " + plates::Quoted(o.frame_size) +
                               " has no pixels");
    }
  }
  if (!o.proxy.empty()) {
    constexpr std::string_view kProxyForms =
        "N/D (two whole numbers, e.g. 1/2) or a fraction (0.5)";
    std::pair<int64_t, int64_t> fraction;
    // A slash settles the form: such a text must parse as N/D and is not tried as a decimal.
    if (o.proxy.find('/') != std::string::npos) {
      fraction = ParsePair(o.proxy, "/", false, name("proxy"), kProxyForms);
    } else if (const auto decimal = ParseDecimalFraction(o.proxy)) {
      fraction = *decimal;
    } else {
      throw plates::UsageError(name("proxy") + ": " + plates::Quoted(o.proxy) + " is not " +
                               std::string(kProxyForms));
    }
    const auto [n, d] = fraction;
    // Also keeps a zero denominator, as in "1/0", away from the division in PlaceLayer. "1.5"
    // arrives as 3/2 and fails on n > d, while "1" passes as 1/1.
    if (n < 1 || d < 1 || n > d) {
      throw plates::UsageError(
          name("proxy") + ": " + plates::Quoted(o.proxy) +
          " is not a reduction (N/D with 1 <= N <= D, or a fraction above 0 up "
          "to 1)");
    }
    settings.proxy = IntPair{int32_t(n), int32_t(d)};  // n <= d, and d fits: see the parsers
    // Asks whether a tile was given, not where it lies, so even "0,0" is refused together with a
    // proxy.
    if (settings.tile) {
      throw plates::UsageError(name("proxy") + ": cannot be combined with " + name("tile"));
    }
  }
  return settings;
}

LayerPlacement PlaceLayer(const RenderSettings& settings, int32_t w, int32_t h,
                          const host::FrameGeometry& own, ValueNames names) {
  const auto name = [&](std::string_view keyword) { return ValueName(names, keyword); };
  // x and y are the layer's top-left pixel in the frame. A tile at 100 with an own origin of -20
  // gives x = 120. The difference can pass 32 bits, hence the wider type.
  const int64_t x = int64_t(settings.tile ? settings.tile->first : 0) - own.origin_x;
  const int64_t y = int64_t(settings.tile ? settings.tile->second : 0) - own.origin_y;
  // The bound is the same on both sides, so that x and y still fit 32 bits once negated below.
  if (std::max(std::abs(x), std::abs(y)) > std::numeric_limits<int32_t>::max()) {
    throw plates::UsageError(name("tile") +
                             ": the data window lies outside -2147483647 to 2147483647");
  }
  const int32_t frame_w = settings.frame_size ? settings.frame_size->first : own.width;
  const int32_t frame_h = settings.frame_size ? settings.frame_size->second : own.height;
  // The coherent kinds walk as many columns and rows as the frame has, from
  // the layer's top-left pixel; a layer larger than the frame would be left
  // partly unrendered. A tile may hang over the frame's edges (overscan); a
  // plate's data window larger than its display window is rendered in pieces.
  if (settings.frame_size && (w > frame_w || h > frame_h)) {
    throw plates::UsageError(name("frame_size") + ": the " + SizeText(frame_w, frame_h) +
                             " frame is smaller than the " + SizeText(w, h) + " input");
  }
  // A tile is part of its frame: one wholly outside it has no pixel of the frame.
  if (settings.tile && (x >= frame_w || y >= frame_h || x + w <= 0 || y + h <= 0)) {
    // A layer 100 wide at x = -100 ends just before column 0 and is refused; at x = -99 it still
    // shares one column.
    throw plates::UsageError(name("tile") + ": the " + SizeText(w, h) + " input at " +
                             std::to_string(settings.tile->first) + "," +
                             std::to_string(settings.tile->second) + " lies outside the " +
                             SizeText(frame_w, frame_h) + " frame");
  }
  LayerPlacement placed;
  placed.geometry.width = frame_w;
  placed.geometry.height = frame_h;
  placed.geometry.origin_x = int32_t(-x);
  placed.geometry.origin_y = int32_t(-y);
  if (!settings.proxy) return placed;
  // A proxy needs a layer that covers its frame exactly. CheckRenderValues has ruled out a tile,
  // so an offset here comes from `own`.
  if (x != 0 || y != 0 || w != frame_w || h != frame_h) {
    throw plates::UsageError(
        name("proxy") + ": cannot be combined with a data window other than the display window");
  }
  const auto [n, d] = *settings.proxy;
  // An N/D text is not brought to lowest terms, so 500000000/1000000000 of a 1920 wide frame is
  // refused here although 1/2 passes.
  if (int64_t(n) * std::max(frame_w, frame_h) > std::numeric_limits<int32_t>::max()) {
    throw plates::UsageError(name("proxy") + ": " + std::to_string(n) + "/" + std::to_string(d) +
                             " has a numerator too large for a " + SizeText(frame_w, frame_h) +
                             " frame");
  }
  // Multiplying before dividing keeps the fraction, and the division rounds down: 101 pixels at
  // 1/2 give 50. As n <= d, the result is no larger than the layer.
  const int32_t reduced_w = int32_t(int64_t(w) * n / d);
  const int32_t reduced_h = int32_t(int64_t(h) * n / d);
  if (reduced_w < 1 || reduced_h < 1) {
    throw plates::UsageError(name("proxy") + ": " + std::to_string(n) + "/" + std::to_string(d) +
                             " of a " + SizeText(w, h) + " input leaves no pixels");
  }
  placed.reduced = IntPair{reduced_w, reduced_h};
  // The geometry keeps the exact ratio and the full frame size; the rounding shows in `reduced`
  // alone.
  placed.geometry.downsample_x = SwRatio{n, uint32_t(d)};
  placed.geometry.downsample_y = SwRatio{n, uint32_t(d)};
  return placed;
}

}  // namespace speckwell::tool
