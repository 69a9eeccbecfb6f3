// Operator-facing console output: the line printer and its colour rule.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace stelvo::platform::console {

// Prints `text` as one console line on standard output (a final newline added).
// Thread-safe: lines from several threads never interleave.
void log_line(std::string_view text);

// Prints a multi-line block (reports, banners) as is, followed by a newline.
void print_block(std::string_view text);

// True when ANSI colours may be used: NO_COLOR unset, TERM not "dumb" and standard
// output a terminal.
bool use_color();

// Wraps `text` in the ANSI colour `code` ("32" green, "33" yellow, "31" red) when
// use_color() holds; returns it unchanged otherwise.
std::string colorize(std::string_view text, std::string_view code);

// Redirects every printed line to `sink` (tests capture output this way); an empty
// function restores standard output. Returns the previous sink.
using Sink = std::function<void(std::string_view line)>;
Sink set_sink(Sink sink);

// Captures console lines for the lifetime of the object (tests).
class CaptureConsole {
 public:
  CaptureConsole();
  ~CaptureConsole();
  CaptureConsole(const CaptureConsole&) = delete;
  CaptureConsole& operator=(const CaptureConsole&) = delete;
  // Everything printed so far, each line followed by "\n".
  std::string text() const;
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  Sink previous_;
};

}  // namespace stelvo::platform::console
