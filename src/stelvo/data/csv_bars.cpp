/*
 * Reads a delimited text file of price bars and works out which column holds what. DecodedFile
 * loads the bytes and exposes them as UTF-8 text, RecordReader splits that text into cells, and
 * the number helpers turn cells into doubles under several ways of writing digits. CSVDataProvider
 * checks its path first, then takes the caller's mapping or derives one from the header and the
 * first data record. Uncopied cells are views into memory the DecodedFile owns, so they are valid
 * only while that object lives and its pages have not been released.
 */
#include "stelvo/data/csv_bars.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "stelvo/common/text.hpp"
#include "stelvo/platform/errors.hpp"

namespace stelvo::data::csv_bars {

using common::text::ascii_lower;
using common::text::ascii_trim;
using platform::errors::DataProviderError;

namespace {

// An empty name counts the same as an absent one, so callers may pass either for a column they do
// not have.
bool is_set(const std::optional<std::string>& name) { return name && !name->empty(); }

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Folds case and underscores, so "UTF_8" becomes "utf-8" and the comparisons need only the
// hyphenated spellings.
std::string normalised_encoding(const std::string& encoding) {
  std::string e = ascii_lower(encoding);
  std::replace(e.begin(), e.end(), '_', '-');
  return e;
}

}  // namespace

// ---- mapping -------------------------------------------------------------------------------

CSVColumnMapping::CSVColumnMapping(std::string timestamp_, std::optional<std::string> price_,
                                   std::optional<std::string> open_,
                                   std::optional<std::string> high_,
                                   std::optional<std::string> low_,
                                   std::optional<std::string> close_,
                                   std::optional<std::string> volume_,
                                   std::optional<std::string> symbol_)
    : timestamp(std::move(timestamp_)),
      price(std::move(price_)),
      open(std::move(open_)),
      high(std::move(high_)),
      low(std::move(low_)),
      close(std::move(close_)),
      volume(std::move(volume_)),
      symbol(std::move(symbol_)) {
  // The checks read the members, because the parameters have already been moved from.
  if (timestamp.empty()) throw std::invalid_argument("timestamp column is required");
  // One of the five is enough: column_plan lets open, high or low stand in when neither close nor
  // price is named.
  if (!is_set(open) && !is_set(high) && !is_set(low) && !is_set(close) && !is_set(price)) {
    throw std::invalid_argument(
        "At least one price column (price, open, high, low, or close) is required");
  }
}

// Unknown keys and values that are not text raise TypeError. A missing or null timestamp gets past
// this function's own checks and is refused by the constructor instead, as std::invalid_argument.
CSVColumnMapping CSVColumnMapping::from_json(const common::json::Json& mapping) {
  using platform::errors::TypeError;
  if (!mapping.is_object()) {
    throw TypeError(fmt::format("A CSV column mapping must be an object, got {}.",
                                common::json::dump_lenient(mapping)));
  }
  // Slot k belongs to kFields[k], and that order must equal the constructor's parameter order,
  // since the last line passes the slots by position. "close" is at index 5, so it lands in f[5],
  // the sixth argument.
  std::optional<std::string> f[8];
  static constexpr std::string_view kFields[] = {"timestamp", "price", "open",   "high",
                                                 "low",       "close", "volume", "symbol"};
  for (const auto& [key, value] : mapping.items()) {
    const auto it = std::find(std::begin(kFields), std::end(kFields), key);
    if (it == std::end(kFields)) {
      throw TypeError(fmt::format(
          "Unknown CSV column mapping key {}; the keys are timestamp, price, open, high, low, "
          "close, volume and symbol.",
          common::text::quoted(key)));
    }
    // A null leaves its slot unset, just as if the key were absent.
    if (value.is_null()) continue;
    if (!value.is_string()) {
      throw TypeError(fmt::format("CSV column mapping key '{}' must name a column as text, got {}.",
                                  key, common::json::dump_lenient(value)));
    }
    f[it - std::begin(kFields)] = value.get<std::string>();
  }
  return CSVColumnMapping(f[0].value_or(""), f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
}

common::json::Json CSVBarRecord::to_json() const {
  common::json::Json j = common::json::Json::object();
  j["datetime"] = datetime;
  j["date"] = date;
  j["ts"] = ts;
  j["open"] = open;
  j["high"] = high;
  j["low"] = low;
  j["close"] = close;
  j["volume"] = volume;
  return j;
}

// ---- reading -------------------------------------------------------------------------------

namespace detail {

// Loads at most `head` bytes, trims a cut-off load to whole lines, then checks or converts the
// encoding. A constructor that throws does not get its destructor run, so each failure after the
// memory is taken calls release() itself.
DecodedFile::DecodedFile(const std::filesystem::path& path, const std::string& encoding,
                         std::size_t head) {
  const std::string enc = normalised_encoding(encoding);
  const bool utf8 = enc == "utf-8" || enc == "utf8" || enc == "utf-8-sig";
  const bool latin1 = enc == "latin-1" || enc == "latin1" || enc == "iso-8859-1";
  const bool ascii = enc == "ascii" || enc == "us-ascii";
  if (!utf8 && !latin1 && !ascii) {
    throw std::runtime_error(fmt::format("unknown encoding: {}", encoding));
  }
  // Opening a directory for reading can succeed on POSIX systems and fail only at the first read,
  // so it is refused by name here.
  if (std::filesystem::is_directory(path)) {
    throw std::runtime_error(fmt::format("Is a directory: {}", common::text::quoted(path.string())));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error(
        fmt::format("cannot open {}", common::text::quoted(path.string())));
  }
  std::string_view bytes;
  bool more = false;  // the file goes on after `bytes`
  struct stat st {};
  // A pipe has no useful st_size; treating its size as zero sends it to the stream branch below.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const auto size = regular ? static_cast<std::size_t>(st.st_size) : std::size_t{0};
  const std::size_t want = std::min(size, head);
  // mmap refuses a length of zero, so an empty file also takes the stream branch.
  if (want > 0) {
    // Read into memory of its own, not a mapping of the file (a file cut short by another
    // program meanwhile must not stop this one), which release_before can hand back page by
    // page.
    void* m = ::mmap(nullptr, want, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    // A failed mapping is not an error: map_ stays null and the stream branch reads the file.
    if (m != MAP_FAILED) {
      // Set before the first read, so that release() can unmap the memory if reading fails.
      map_ = m;
      map_size_ = want;
      std::size_t got = 0;
      // Returns the number of bytes read, 0 at the end of the file. A call interrupted by a signal
      // is repeated.
      const auto read_some = [&](char* to, std::size_t n) {
        ssize_t r = 0;
        do r = ::read(fd, to, n); while (r < 0 && errno == EINTR);
        if (r < 0) {
          // Saved first, because close may overwrite errno before the message is built.
          const int error = errno;
          ::close(fd);
          release();
          throw std::runtime_error(fmt::format("cannot read {}: {}",
                                               common::text::quoted(path.string()),
                                               std::strerror(error)));
        }
        return static_cast<std::size_t>(r);
      };
      while (got < want) {
        const std::size_t r = read_some(static_cast<char*>(m) + got, want - got);
        // The file ended before the size fstat gave; the view below covers just the bytes that
        // arrived.
        if (r == 0) break;
        got += r;
      }
      bytes = std::string_view(static_cast<const char*>(m), got);
      // With a head of 65536 and a file of 100000 bytes, want is 65536 and the rest is known to
      // exist. When the whole size was wanted, reading one byte more tells whether the file has
      // grown.
      if (want < size) {
        more = true;
      } else if (char extra = 0; got == want && read_some(&extra, 1) != 0) {
        release();  // the file grew meanwhile: read all of it below
        bytes = {};
      }
    }
  }
  if (map_ == nullptr) {
    // Not a regular file (a pipe), empty, or grown while read: read it as a stream.
    std::ifstream in(path, std::ios::binary);
    // This branch reads the stream to its end before applying the head limit, since the length is
    // not known beforehand. An empty file leaves buf in a failed state, but str() still yields an
    // empty string.
    std::ostringstream buf;
    buf << in.rdbuf();
    copy_ = std::move(buf).str();
    bytes = copy_;
    if (bytes.size() > head) {
      bytes = bytes.substr(0, head);
      more = true;
    }
  }
  ::close(fd);
  if (more) {
    // The head: the complete lines within the first `head` bytes.
    const auto last = bytes.find_last_of("\r\n");
    // "a,b\n1,2\n3," is kept as "a,b\n1,2\n". Ending at a line break also keeps the limit from
    // splitting a multi-byte character, which would fail the UTF-8 check. With no line break at
    // all the text is empty, and cut_ tells the caller why.
    bytes = last == std::string_view::npos ? std::string_view{} : bytes.substr(0, last + 1);
    cut_ = true;
  }
  try {
    if (utf8) {
      // ASCII runs are checked 32 bytes at a time; the decoder checks the rest.
      std::size_t i = 0;
      for (; i + 32 <= bytes.size(); i += 32) {
        std::uint64_t w[4];
        // memcpy is used because the text after an arbitrary offset need not be aligned for 64-bit
        // loads.
        std::memcpy(w, bytes.data() + i, 32);
        // A byte outside ASCII has its top bit set, and OR-ing the four words tests 32 such bits
        // at once. On a hit, i stays at the start of the block; everything before it is ASCII, so
        // the decoder starts on a character boundary.
        if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
      }
      if (!common::text::is_valid_utf8(bytes.substr(i))) {
        throw std::runtime_error(fmt::format("'{}' codec can't decode the bytes of {}", encoding,
                                             common::text::quoted(path.string())));
      }
      // Plain "utf-8" keeps the mark in the text, and whoever reads the text has to skip it.
      if (enc == "utf-8-sig" && bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
      text_ = bytes;
      return;
    }
    if (ascii) {
      const auto bad = std::find_if(bytes.begin(), bytes.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      // The reported position is a byte offset from the start of the file, counted from zero.
      if (bad != bytes.end()) {
        throw std::runtime_error(fmt::format("'ascii' codec can't decode byte 0x{:02x} at {}",
                                             static_cast<unsigned char>(*bad),
                                             bad - bytes.begin()));
      }
      text_ = bytes;
      return;
    }
    // Each Latin-1 byte is its own code point, so those from 0x80 up become two UTF-8 bytes: 0xE9
    // gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x80) {
        out.push_back(ch);
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    // `bytes` may point into the old copy_, so the replacement waits until the conversion has
    // finished.
    copy_ = std::move(out);
    text_ = copy_;
  } catch (...) {
    release();
    throw;
  }
}

DecodedFile::~DecodedFile() { release(); }

// Hands back the whole pages that lie before `upto`. The caller must be finished with every view
// into that part, because the pages no longer hold the text afterwards.
void DecodedFile::release_before(const char* upto) {
  if (map_ == nullptr) return;
  const auto* base = static_cast<const char*>(map_);
  // Text held in copy_, such as converted Latin-1, lies outside the mapping, so the call does
  // nothing for it.
  if (upto < base || upto > base + map_size_) return;
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded down to a page border: with 4096-byte pages an offset of 10000 gives 8192, and the
  // page still in use stays.
  const std::size_t end = static_cast<std::size_t>(upto - base) / page * page;
  // released_ only moves forward, so repeated calls advise just the pages passed since the last
  // one.
  if (end <= released_) return;
  ::madvise(static_cast<char*>(map_) + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

// May be called more than once: a null map_ skips the unmapping. text_ is cleared too, since it
// points into one of the two buffers being dropped.
void DecodedFile::release() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  map_ = nullptr;
  text_ = {};
  copy_ = std::string();
}

RecordReader::RecordReader(std::string_view text, const std::string& delimiter,
                           bool skip_line_marks)
    : text_(text), skip_line_marks_(skip_line_marks) {
  if (delimiter.size() != 1) {
    throw std::invalid_argument(fmt::format("\"delimiter\" must be a 1-character string, got {}",
                                            common::text::quoted(delimiter)));
  }
  delim_ = delimiter[0];
  // Marks the four bytes that can end a plain run. The index is cast to unsigned because char may
  // be signed, and a byte of 0x80 or more would otherwise index below the table.
  for (const char c : {delim_, '\n', '\r', '"'}) stops_[static_cast<unsigned char>(c)] = 1;
}

void RecordReader::skip_line_mark() {
  // One byte compared per record: a mark is rare, its first byte never starts a field.
  if (skip_line_marks_ && pos_ < text_.size() && text_[pos_] == kBom[0] &&
      text_.substr(pos_).starts_with(kBom)) {
    pos_ += kBom.size();
  }
}

// Yields the next record as views, and false only at the end of the text. A blank line returns
// true with no cells. Without a quote the views point into the text; otherwise quoted_ is set and
// they point into `scratch`, so they last only until that vector is changed.
bool RecordReader::next_views(std::vector<std::string_view>& cells,
                              std::vector<std::string>& scratch) {
  cells.clear();
  quoted_ = false;
  skip_line_mark();
  if (pos_ >= text_.size()) return false;
  const std::size_t n = text_.size();
  // The record's line, when no quote occurs in it: split where it lies, in one scan. Bytes
  // that are no stop (most of a record) are passed four at a time by a table look-up each.
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t start = pos_;
  std::size_t i = pos_;
  for (;;) {
    // The OR of four table entries is zero only when none of the four bytes is a stop. The bound i
    // + 4 <= n keeps the look-ahead inside the text, and the single-step loop after it finds the
    // exact stop.
    while (i + 4 <= n && (stops_[bytes[i]] | stops_[bytes[i + 1]] | stops_[bytes[i + 2]] |
                          stops_[bytes[i + 3]]) == 0) {
      i += 4;
    }
    while (i < n && stops_[bytes[i]] == 0) ++i;
    if (i >= n) break;
    const char c = text_[i];
    if (c == delim_) {
      cells.push_back(text_.substr(start, i - start));
      // The next field begins just past the delimiter, so a delimiter at the end of a line leaves
      // an empty last field for the push after the loop.
      start = ++i;
    } else if (c == '\n' || c == '\r') {
      break;
    } else {  // a quote
      // pos_ has not moved during the scan, so the general reader can start the record over; the
      // cells found so far are dropped to avoid duplicates.
      cells.clear();
      quoted_ = true;
      next(scratch);  // a quoted field: the general reader, from the record's start
      for (const auto& cell : scratch) cells.push_back(cell);
      return true;
    }
  }
  // Nothing is pushed for a blank line, where i equals pos_. The line "a," yields "a" and an empty
  // cell.
  if (i > pos_) cells.push_back(text_.substr(start, i - start));
  pos_ = i;
  if (pos_ < n) {
    const char c = text_[pos_++];
    // A "\r\n" pair is one line end; otherwise the "\n" would show up as a blank record.
    if (c == '\r' && pos_ < n && text_[pos_] == '\n') ++pos_;
  }
  return true;
}

// The general reader, which copies each cell so that quotes can be removed. Line breaks inside
// quotes belong to the field, and an unclosed quote runs to the end of the text. As in next_views,
// a blank line returns true with no cells.
bool RecordReader::next(std::vector<std::string>& cells) {
  cells.clear();
  skip_line_mark();
  if (pos_ >= text_.size()) return false;
  const std::size_t n = text_.size();
  std::string field;
  bool any = false;  // something before the line end
  while (pos_ < n) {
    const char c = text_[pos_];
    if (c == '\n' || c == '\r') {
      ++pos_;
      if (c == '\r' && pos_ < n && text_[pos_] == '\n') ++pos_;
      break;
    }
    any = true;
    if (c == delim_) {
      cells.push_back(std::move(field));
      field.clear();
      ++pos_;
      continue;
    }
    // A quote opens a quoted part only while the field is still empty; in 5"x it is an ordinary
    // character. Text after the closing quote is appended, so "ab"cd reads as abcd.
    if (c == '"' && field.empty()) {
      ++pos_;
      while (pos_ < n) {
        const char q = text_[pos_];
        if (q == '"') {
          // A doubled quote inside quotes stands for one: "a""b" reads as a"b.
          if (pos_ + 1 < n && text_[pos_ + 1] == '"') {
            field.push_back('"');
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        field.push_back(q);
        ++pos_;
      }
      continue;
    }
    // A bare run up to the next delimiter or line end.
    std::size_t end = pos_;
    while (end < n && text_[end] != delim_ && text_[end] != '\n' && text_[end] != '\r') ++end;
    field.append(text_.substr(pos_, end - pos_));
    pos_ = end;
  }
  // A lone delimiter also sets `any`, so the line "," gives two empty cells while a blank line
  // gives none.
  if (any) cells.push_back(std::move(field));
  return true;
}

std::vector<std::string> column_names(std::vector<std::string> header) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    // The number is the column's position from zero, so an empty third header becomes "Unnamed:
    // 2".
    if (header[i].empty()) header[i] = fmt::format("Unnamed: {}", i);
    int repeat = 0;
    for (std::size_t k = 0; k < i; ++k) {
      if (header[k] == header[i]) ++repeat;
    }
    if (repeat > 0) header[i] = fmt::format("{}.{}", header[i], repeat);
  }
  return header;
}

namespace {

// A plain decimal ("182.07", "-3", "1350") with at most 15 significant digits, read as
// from_chars reads it: such a mantissa and a power of ten up to 1e22 are exact doubles, so
// one division rounds correctly, as the full reader does. Nothing for any other text.
std::optional<double> plain_decimal(std::string_view s) {
  // Indexed by the count of decimals, which the digit check below limits to 15, the last entry.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool negative = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+')) ++p;
  // A long run of digits may wrap this value. Unsigned wrapping is well defined, and the digit
  // count then rejects the result.
  std::uint64_t mantissa = 0;
  const char* const whole = p;
  while (p < end && static_cast<unsigned>(*p - '0') < 10) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
  std::ptrdiff_t digits = p - whole, fraction = 0;
  if (p < end && *p == '.') {
    const char* const part = ++p;
    while (p < end && static_cast<unsigned>(*p - '0') < 10) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
    fraction = p - part;
    digits += fraction;
  }
  // Fifteen digits at most (leading zeros counted): the mantissa stays below 10^15.
  if (p != end || digits == 0 || digits > 15) return std::nullopt;
  // For "182.07" the mantissa is 18207 and fraction is 2, giving 18207 / 100.
  const double v = static_cast<double>(mantissa) / kPow10[fraction];
  return negative ? -v : v;
}

}  // namespace

// Tries the quick decimal path, then from_chars, then digits grouped by underscores. Empty,
// unreadable and out-of-range text gives nothing, so callers must handle an absent value.
std::optional<double> read_number(std::string_view raw) {
  // Fields as machines write them: no blanks around them, a plain decimal.
  if (!raw.empty() && raw.front() > ' ' && raw.back() > ' ') {
    if (const auto v = plain_decimal(raw)) return v;
  }
  std::string_view s = ascii_trim(raw);
  if (s.empty()) return std::nullopt;
  double value = 0.0;
  const char* first = s.data();
  // from_chars accepts a leading minus but not a plus.
  if (*first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), value);
  // The whole cell must be consumed, so "12abc" is refused rather than read as 12.
  if (ec == std::errc() && ptr == s.data() + s.size()) {
    // from_chars also reads "inf"/"nan" forms; all are numbers here.
    return value;
  }
  // Digits grouped by single underscores ("1_000.5"): an underscore must sit between digits.
  if (s.find('_') != std::string_view::npos) {
    std::string joined;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '_') {
        // "1_000" passes, while "_1", "1_" and "1__0" are refused.
        const bool between = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                             std::isdigit(static_cast<unsigned char>(s[i + 1]));
        if (!between) return std::nullopt;
        continue;
      }
      joined.push_back(s[i]);
    }
    // The joined text has no underscore left, so this recursion goes one level deep at most.
    return read_number(joined);
  }
  return std::nullopt;
}

// Names the way a cell containing a comma appears to be written, without converting it. Nothing is
// returned when there is no comma, when other characters occur, or when the runs of digits fit no
// known pattern.
std::optional<std::string_view> comma_number_form(std::string_view raw) {
  std::string_view s = common::text::ascii_trim(raw);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // The runs of digits between the marks, and the marks.
  std::size_t groups[16];
  char marks[15];
  std::size_t n = 0, run = 0;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      ++run;
    } else if ((c == ',' || c == '.') && run > 0 && n < std::size(marks)) {
      // groups[i] is the run before marks[i] and groups[i + 1] the one after it. "1,163.79" gives
      // groups 1, 3, 2 and marks ',' and '.'.
      groups[n] = run;
      marks[n++] = c;
      run = 0;
    } else {
      return std::nullopt;
    }
  }
  // A run of zero here means empty text or a trailing mark. Past this point n is at least 1, which
  // marks[n - 1] below relies on.
  if (run == 0 || n == 0) return std::nullopt;
  groups[n] = run;
  // Whether marks [0, upto) are all `mark` with groups of three after a first of one to three.
  const auto grouped = [&](std::size_t upto, char mark) {
    if (groups[0] > 3) return false;
    for (std::size_t i = 0; i < upto; ++i) {
      if (marks[i] != mark || groups[i + 1] != 3) return false;
    }
    return true;
  };
  const char last = marks[n - 1];
  if (std::find(marks, marks + n, ',') == marks + n) return std::nullopt;  // no comma
  // Tested before the decimal comma, because "12,500" fits both patterns and is taken as grouped.
  // "1234,500" has a first run of four, fails here and is named a decimal comma below.
  if (grouped(n, ',')) return "grouping commas";                           // 12,500
  if (last == '.' && groups[n - 1] == 3 && grouped(n - 1, ',')) {
    return "grouping commas";  // 1,163.79
  }
  if (last == ',' && (n == 1 || (groups[n - 1] == 3 && grouped(n - 1, '.')))) {
    return "a decimal comma";  // 121,29 and 1.163,79
  }
  return std::nullopt;
}

std::string CellTally::lines_text() const {
  if (count == 0 || lines[0] == 0) return {};
  if (count == 1) return fmt::format(" (line {})", lines[0]);
  const std::size_t shown = std::min(count, lines.size());
  std::string out = " (lines ";
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += i + 1 == shown && count == shown ? " and " : ", ";
    out += std::to_string(lines[i]);
  }
  if (count > shown) out += fmt::format(" and {} more", count - shown);
  return out + ")";
}

std::string_view to_string(NumberForm form) {
  switch (form) {
    case NumberForm::comma_groups: return "digits grouped by ','";
    case NumberForm::dot_groups: return "digits grouped by '.'";
    case NumberForm::plain: break;
  }
  return "plain numbers";
}

namespace {

// A cell's runs of digits and the marks between them, after blanks and a sign are taken
// off; nothing for text with any other character or a mark not between digits.
struct Runs {
  static constexpr std::size_t kMost = 16;
  std::size_t digits[kMost + 1] = {};
  char marks[kMost] = {};
  std::size_t n = 0;  // marks
};
// Accepts cells without any mark too, so "12500" gives one run and n = 0. "1.234.567,8" gives runs
// 1, 3, 3, 1 and marks '.', '.', ','.
std::optional<Runs> runs_of(std::string_view raw) {
  std::string_view s = ascii_trim(raw);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  Runs r;
  std::size_t run = 0;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      ++run;
    } else if ((c == ',' || c == '.') && run > 0 && r.n < Runs::kMost) {
      r.digits[r.n] = run;
      r.marks[r.n++] = c;
      run = 0;
    } else {
      return std::nullopt;
    }
  }
  if (run == 0) return std::nullopt;
  r.digits[r.n] = run;
  return r;
}

// Whether `r` is digits grouped by `group` (a first run of one to three, then runs of three;
// at least `least` groups marks), with optional decimals after one `decimal` mark.
bool grouped_by(const Runs& r, char group, char decimal, std::size_t least) {
  std::size_t k = 0;
  while (k < r.n && r.marks[k] == group) ++k;
  if (k < least) return false;
  // The limit on the first run applies only when a group mark follows it, so "12500.5" is accepted
  // when `least` is 0.
  if (k > 0 && r.digits[0] > 3) return false;
  for (std::size_t i = 1; i <= k; ++i) {
    if (r.digits[i] != 3) return false;
  }
  // Either each mark was a group mark, or exactly one remains and it is the decimal mark.
  // "1,163.79" has k = 1 and n = 2, with '.' left over.
  return k == r.n || (k + 1 == r.n && r.marks[k] == decimal);
}

}  // namespace

// Decides a form only from a cell that proves it by two group marks. "1,234,567" is comma_groups,
// but "1,234" or "1.234" could be a decimal as well and is reported as plain.
NumberForm shown_form(std::string_view text) {
  const auto r = runs_of(text);
  if (!r || r->n < 2) return NumberForm::plain;
  if (grouped_by(*r, ',', '.', 2)) return NumberForm::comma_groups;
  if (grouped_by(*r, '.', ',', 2)) return NumberForm::dot_groups;
  return NumberForm::plain;
}

// Reads a cell once its form is known, so a single mark is no longer ambiguous: in dot_groups
// "1.234" is 1234 and "12,5" is 12.5.
std::optional<double> read_in_form(std::string_view text, NumberForm form) {
  if (form == NumberForm::plain) return read_number(text);
  const char group = form == NumberForm::comma_groups ? ',' : '.';
  const char decimal = form == NumberForm::comma_groups ? '.' : ',';
  const std::string_view s = ascii_trim(text);
  // Cells without marks go straight to read_number, which keeps exponents and underscores readable
  // in these forms too.
  if (s.find_first_of(",.") == std::string_view::npos) return read_number(s);
  const auto r = runs_of(s);
  // No group mark is required here, but those present must be placed properly: "1.5" in dot_groups
  // is refused, not read as 15.
  if (!r || !grouped_by(*r, group, decimal, 0)) return std::nullopt;
  // The digits with the decimal mark as a point, read as read_number reads them.
  char plain[64];
  std::size_t size = 0;
  for (const char c : s) {
    if (size == sizeof plain) return std::nullopt;
    // Group marks are dropped and the decimal mark becomes a point, so "1.163,79" turns into
    // "1163.79".
    if (c == group) continue;
    plain[size++] = c == decimal ? '.' : c;
  }
  return read_number(std::string_view(plain, size));
}

// Adds the one case comma_number_form passes over for lack of a comma, such as "1.234.567".
std::optional<std::string_view> close_number_form(std::string_view text) {
  if (const auto form = comma_number_form(text)) return form;
  if (shown_form(text) == NumberForm::dot_groups) return "grouping dots";
  return std::nullopt;
}

std::string_view to_string(ColumnRole role) {
  switch (role) {
    case ColumnRole::time: return "time";
    case ColumnRole::symbol: return "symbol";
    case ColumnRole::open: return "open";
    case ColumnRole::high: return "high";
    case ColumnRole::low: return "low";
    case ColumnRole::close: return "close";
    case ColumnRole::price: return "price";
    case ColumnRole::volume: return "volume";
    case ColumnRole::unread: break;
  }
  return "unread";
}

// Finds the position of each mapped column, -1 where it is unset or not in the file, and labels
// each column with one role. When two roles name the same column both positions point at it, but
// the label is that of the role taken first.
ColumnPlan column_plan(const std::vector<std::string>& columns, const CSVColumnMapping& m) {
  ColumnPlan plan;
  plan.roles.assign(columns.size(), ColumnRole::unread);
  const auto index = [&](const std::optional<std::string>& name) -> std::ptrdiff_t {
    if (!is_set(name)) return -1;
    const auto it = std::find(columns.begin(), columns.end(), *name);
    return it == columns.end() ? -1 : it - columns.begin();
  };
  // Labels a column still unread and returns the position either way, so a shared column serves
  // its second role too.
  const auto take = [&](std::ptrdiff_t at, ColumnRole role) {
    if (at >= 0 && plan.roles[static_cast<std::size_t>(at)] == ColumnRole::unread) {
      plan.roles[static_cast<std::size_t>(at)] = role;
    }
    return at;
  };
  plan.time = take(index(m.timestamp), ColumnRole::time);
  plan.symbol = take(index(m.symbol), ColumnRole::symbol);
  plan.open = take(index(m.open), ColumnRole::open);
  plan.high = take(index(m.high), ColumnRole::high);
  plan.low = take(index(m.low), ColumnRole::low);
  plan.volume = take(index(m.volume), ColumnRole::volume);
  // A named close wins over price. If that close is missing from the file, price is not tried:
  // close stays -1, and close_named with close_name let a caller report the missing column.
  if (is_set(m.close) || is_set(m.price)) {
    const bool close = is_set(m.close);
    plan.close_named = true;
    plan.close_name = close ? *m.close : *m.price;
    plan.close = take(index(close ? m.close : m.price), close ? ColumnRole::close : ColumnRole::price);
  } else {
    // With neither named, the first of open, high and low found in the file supplies the close.
    // Plain index is used instead of take, since that column already has its role.
    for (const auto* name : {&m.open, &m.high, &m.low}) {
      plan.close = index(*name);
      if (plan.close >= 0) {
        plan.close_name = **name;
        break;
      }
    }
  }
  return plan;
}

std::vector<std::size_t> ColumnPlan::unread() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (roles[i] == ColumnRole::unread) out.push_back(i);
  }
  return out;
}

// A column counts as unread if it has no role, or if column_forms marks its way of writing numbers
// as unread. The second kind does have a role in the plan.
std::vector<std::string> ReadNotes::unread_columns() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < columns.size() && i < plan.roles.size(); ++i) {
    const bool unread_form = std::any_of(column_forms.begin(), column_forms.end(), [&](const auto& f) {
      return f.unread && f.column == columns[i];
    });
    if (plan.roles[i] == ColumnRole::unread || unread_form) out.push_back(columns[i]);
  }
  return out;
}

}  // namespace detail

// ---- provider ------------------------------------------------------------------------------

CSVDataProvider::CSVDataProvider(const std::string& csv_path,
                                 std::optional<CSVColumnMapping> column_mapping,
                                 std::optional<std::string> symbol, std::string delimiter,
                                 std::string encoding)
    : csv_path_(std::filesystem::path(csv_path.empty() ? "." : csv_path).lexically_normal()),
      delimiter_(std::move(delimiter)),
      encoding_(std::move(encoding)) {
  // lexically_normal keeps a trailing separator as an empty last element; drop it.
  std::string text = csv_path_.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The loop above stops at one character, so the root "/" survives.
  csv_path_ = text.empty() ? std::filesystem::path(".") : std::filesystem::path(text);
  // The message shows the path as the caller wrote it, not the normalised one.
  if (!std::filesystem::exists(csv_path_)) {
    throw DataProviderError("CSV file not found: " + csv_path);
  }
  if (symbol && !symbol->empty()) symbol_ = common::text::upper(*symbol);
  // Detection uses csv_path_, delimiter_ and encoding_, so it must run after they are set. A
  // mapping passed in means the file is not opened here.
  column_mapping_ = column_mapping ? std::move(*column_mapping) : _auto_detect_mapping();
}

// Failures to open, decode or split the file become DataProviderError here, a bad delimiter
// included. Errors from detect_mapping pass through unchanged, as that call lies outside the try
// block.
CSVColumnMapping CSVDataProvider::_auto_detect_mapping() const {
  // Detection reads the header and the first data record: the file's first 64 KiB, or all
  // of it when they do not lie plainly (no quote) inside those.
  std::optional<detail::DecodedFile> file;
  std::string_view text;
  std::vector<std::string> header;
  try {
    file.emplace(csv_path_, encoding_, std::size_t{64} << 10);
    text = file->text();
    const auto records_inside = [&] {
      // A quoted field may contain line breaks, so a cut at a line end could fall inside one. Any
      // quote therefore leads to reading the whole file.
      if (text.find('"') != std::string_view::npos) return false;
      detail::RecordReader reader(text, delimiter_);
      std::vector<std::string> cells;
      if (!reader.next(cells)) return false;
      while (reader.next(cells)) {
        if (!cells.empty()) return true;
      }
      return false;
    };
    if (file->cut() && !records_inside()) {
      file.emplace(csv_path_, encoding_);
      // emplace destroyed the first DecodedFile, and the old view pointed into it.
      text = file->text();
    }
    // The reader drops a byte-order mark before it splits the header; so does detection,
    // so that the names it returns (a quoted first cell too) are the ones the reader finds.
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    detail::RecordReader reader(text, delimiter_);
    // next fails only on empty text; a blank first line passes and gives an empty header, which
    // detect_mapping then refuses.
    if (!reader.next(header)) throw std::runtime_error("");
  } catch (const std::exception& e) {
    throw DataProviderError(std::string("Failed to read CSV header: ") + e.what());
  }
  // The first data record, blank lines skipped.
  std::vector<std::string> first_row;
  {
    detail::RecordReader reader(text, delimiter_);
    std::vector<std::string> cells;
    // A fresh reader starts at the top again, so the header is read once more and discarded.
    // Without any data record first_row stays empty, and the price probe finds nothing.
    reader.next(cells);
    while (reader.next(cells)) {
      if (cells.empty()) continue;
      first_row = cells;
      break;
    }
  }
  return detail::detect_mapping(header, first_row);
}

// Takes the timestamp first, then matches the other roles by whole alias, and probes the first
// record for a number only if that left no price. The names returned keep the header's own
// spelling.
CSVColumnMapping detail::detect_mapping(const std::vector<std::string>& header,
                                        const std::vector<std::string>& first_row,
                                        bool whole_time_name_first) {
  std::vector<std::string> norm;
  // norm[i] corresponds to header[i]; matching uses the trimmed lower-case form, and cell_of goes
  // back to the original.
  for (const auto& cell : header) norm.emplace_back(ascii_trim(ascii_lower(cell)));
  const auto cell_of = [&](const std::string& name) {
    std::string found;
    for (std::size_t i = 0; i < norm.size(); ++i) {
      if (norm[i] == name) found = header[i];  // the last cell of a shared name wins
    }
    return found;
  };

  std::optional<std::string> timestamp;
  // Tries whole names before the substring search, so a column that merely contains an alias
  // cannot win over one that equals it.
  if (whole_time_name_first) {
    for (const std::string_view alias : kTimeAliases) {
      if (std::find(norm.begin(), norm.end(), alias) != norm.end()) {
        timestamp = cell_of(std::string(alias));
        break;
      }
    }
  }
  // Aliases are the outer loop, so their order outranks column order: an earlier alias in the last
  // column beats a later alias in the first.
  for (const std::string_view alias : kTimeAliases) {
    if (timestamp) break;
    for (const auto& name : norm) {
      if (name.find(alias) != std::string::npos) {
        timestamp = cell_of(name);
        break;
      }
    }
  }
  const auto list = common::text::quoted_list(header);
  if (!timestamp) {
    throw DataProviderError("Could not auto-detect timestamp column. Found columns: " + list +
                            ". Please specify column_mapping manually.");
  }

  struct Role {
    std::vector<std::string_view> aliases;
    std::optional<std::string> value;
  };
  // The order must match the names bound to `roles` further down.
  Role roles[] = {{{std::begin(kPriceAliases), std::end(kPriceAliases)}, {}},
                  {{std::begin(kOpenAliases), std::end(kOpenAliases)}, {}},
                  {{std::begin(kHighAliases), std::end(kHighAliases)}, {}},
                  {{std::begin(kLowAliases), std::end(kLowAliases)}, {}},
                  {{std::begin(kCloseAliases), std::end(kCloseAliases)}, {}},
                  {{std::begin(kVolumeAliases), std::end(kVolumeAliases)}, {}},
                  {{std::begin(kSymbolAliases), std::end(kSymbolAliases)}, {}}};
  // When several columns match aliases of one role, the last of them in the header wins.
  for (const auto& name : norm) {
    for (auto& role : roles) {
      if (std::find(role.aliases.begin(), role.aliases.end(), name) != role.aliases.end()) {
        role.value = cell_of(name);
        break;
      }
    }
  }
  // These are references into roles, so filling price.value below changes the array itself.
  auto& [price, open, high, low, close, volume, symbol] = roles;
  if (!price.value && close.value) price.value = close.value;

  // Takes the first remaining column whose first value reads as a number. For the row
  // "2024-01-02,abc,12.5" with the first column as timestamp, "abc" fails and the third column
  // becomes the price.
  if (!price.value) {
    const std::string ts_lower = ascii_lower(*timestamp);
    for (std::size_t i = 0; i < header.size(); ++i) {
      const std::string cell_lower = ascii_lower(header[i]);
      if (cell_lower == ts_lower) continue;
      if (cell_lower == "symbol" || cell_lower == "sym" || cell_lower == "ticker") continue;
      // A column already taken as the volume or the symbol is never the price.
      if (header[i] == volume.value || header[i] == symbol.value) continue;
      // Values pair with names by position; a repeated name takes its last position.
      std::size_t pos = i;
      for (std::size_t k = i + 1; k < header.size(); ++k) {
        if (header[k] == header[i]) pos = k;
      }
      if (pos >= first_row.size()) continue;  // no value to probe: passed over
      if (detail::read_number(first_row[pos])) {
        price.value = header[i];
        break;
      }
    }
  }
  // An empty name counts as absent: a probe that stopped at an empty-named column found
  // no price.
  if (!is_set(price.value) && !open.value && !high.value && !low.value && !close.value) {
    throw DataProviderError("Could not auto-detect price column. Found columns: " + list +
                            ". Please specify column_mapping manually.");
  }
  // The placeholders only satisfy the constructor's checks; both are overwritten below.
  CSVColumnMapping m("_", "_");
  m.timestamp = *timestamp;
  m.price = price.value;
  m.open = open.value;
  m.high = high.value;
  m.low = low.value;
  m.close = close.value;
  m.volume = volume.value;
  m.symbol = symbol.value;
  return m;
}

}  // namespace stelvo::data::csv_bars
