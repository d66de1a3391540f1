/*
 * Prints bus accesses as text lines; the observer holds the bare file pointer, so the file must
 * stay open while the board makes accesses.
 */
#include "app/trace_writer.h"

#include "app/options.h"

namespace app {

void writeTraceLine(std::FILE* f, const sim::Access& a) {
  // Two hex digits a byte: size 2 prints width 16 and four digits.
  std::fprintf(f, "%.6f ms 0x%08X %2u %c 0x%0*X\n", sim::toMillis(a.at), a.addr, 8u * a.size,
               a.write ? 'W' : 'R', 2 * a.size, a.value);
}

void TraceWriter::open(const std::string& path) {
  // A large buffer: the trace is written at every access.
  if (!file_.open(path, "trace file", 1 << 20)) throw UsageError(file_.error());
}

void TraceWriter::follow(sim::Board& board) {
  if (std::FILE* f = file_.get())
    board.observe([f](const sim::Access& a) { writeTraceLine(f, a); });
}

std::string TraceWriter::close() { return file_.close() ? "" : file_.error(); }

}  // namespace app
