/*
 * Sends each piece of text either to a replaceable sink or to standard output, under one mutex
 * that also guards replacing the sink. CaptureConsole installs its own sink on construction and
 * puts the previous one back on destruction.
 */
#include "stelvo/platform/console.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace stelvo::platform::console {

namespace {
std::mutex g_mutex;
Sink g_sink;

void emit(std::string_view text) {
  // Held while the sink runs, so a sink must not print through this console or call set_sink: the
  // mutex is not recursive.
  std::lock_guard lock(g_mutex);
  if (g_sink) {
    g_sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

void log_line(std::string_view text) { emit(text); }
void print_block(std::string_view text) { emit(text); }

bool use_color() {
  // Presence alone counts, whatever the value.
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  if (term && std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string colorize(std::string_view text, std::string_view code) {
  if (!use_color()) return std::string(text);
  std::string out = "\033[";
  out += code;
  out += 'm';
  out += text;
  out += "\033[0m";
  return out;
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  Sink prev = std::move(g_sink);
  g_sink = std::move(sink);
  return prev;
}

// Shared by the object and its sink closure, so a copy of the closure never refers to a destroyed
// buffer.
struct CaptureConsole::State {
  mutable std::mutex m;
  std::string text;
};

CaptureConsole::CaptureConsole() : state_(std::make_shared<State>()) {
  auto st = state_;
  previous_ = set_sink([st](std::string_view line) {
    std::lock_guard lock(st->m);
    st->text.append(line);
    st->text.push_back('\n');
  });
}

// Nested captures must end in reverse order of creation, or a finished capture's sink is
// reinstalled.
CaptureConsole::~CaptureConsole() { set_sink(std::move(previous_)); }

std::string CaptureConsole::text() const {
  std::lock_guard lock(state_->m);
  return state_->text;
}

}  // namespace stelvo::platform::console
