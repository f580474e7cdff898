#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/tasks.h"
#include "lib/http/piece_pool.h"
#include "lib/http/request.h"

// A long history answer (a day of samples is megabytes) goes out while it is read: page by page
// from the database, each page encoded into pieces of a few tens of kilobytes that the server
// writes as chunks. No piece is big enough for the allocator to map pages of its own for it, and
// only a few are ever ahead of the socket, so a slow client costs little memory and holds no
// database connection between pages.
namespace keldra::metrics::history {

// Rows of the first page. A window with fewer rows is answered whole, as any small answer is (255
// rows of cpu samples are about 34 KiB of text); one with more is streamed.
inline constexpr std::size_t kHistoryPageRows = 256;

// Rows of each later page. Every page is a hand-over between threads and a query of its own; on
// a busy machine each hand-over waits for a core, and pages of 256 rows made a day of 1 s
// samples four times slower than reading it whole. A page's rows are held until encoded, and
// 1,024 rows (64 bytes each at most) stay below the allocator's own-pages threshold (128 KiB).
inline constexpr std::size_t kHistoryLaterPageRows = 1024;

// A piece is handed over once it reaches this size.
inline constexpr std::size_t kHistoryPieceBytes = 48 * 1024;

// The rows of a history answer as JSON text, comma-separated, cut into pieces of about
// kHistoryPieceBytes as they are added.
class HistoryText {
 public:
  // Starts with `head` ("{"latest":...,"history":["). Pieces come from `pool` when given.
  explicit HistoryText(std::string head, http::PiecePool* pool = nullptr);

  // Appends one row, which `append` writes to the string it is given.
  template <typename Append>
  void AddRow(Append&& append) {
    if (rows_ > 0) text_ += ',';
    append(text_);
    ++rows_;
    if (text_.size() >= kHistoryPieceBytes) Cut();
  }

  // Everything since the last call: the pieces cut so far, and with `last` the rest too.
  std::vector<std::string> TakePieces(bool last);

  // All the text, pieces and rest, joined: the answer when it is sent whole.
  std::string Whole();

 private:
  void Cut();

  std::string text_;
  std::vector<std::string> pieces_;
  std::size_t rows_ = 0;
  http::PiecePool* pool_;
};

// Feeds the stream of one history answer. `next_page` adds the next page's rows to the text and
// sets `done` when the window has no more; it runs on a thread of `pages`, inside `gate` when
// one is given, and sees a context that ends when the stream does. Pages read back to back may
// share what the reader holds between them (a database connection): `rest` is called whenever
// reading stops for a while (the client has pieces enough ahead, or the gate is full) for it to
// give that back, so that no connection waits on a slow client or on the gate. When it fails after
// the answer has started, `on_failure` is told once (unless the client had already gone) and the
// answer is cut short without its end, so the client can tell it is incomplete.
struct HistoryStreamParts {
  std::shared_ptr<http::EventStream> stream;
  // The head and the first page, already added.
  std::unique_ptr<HistoryText> text;
  std::function<Status(const Context& ctx, HistoryText& text, bool& done)> next_page;
  std::function<void()> rest;
  TaskGroup* pages = nullptr;
  Gate* gate = nullptr;
  // Where the text's pieces come from, and where they go back once written (the text's own).
  http::PiecePool* pool = nullptr;
  std::function<void(const Error&)> on_failure;
  // Held until the answer has ended and its memory is freed.
  std::shared_ptr<void> in_flight;
};
void StartHistoryStream(HistoryStreamParts parts);

}  // namespace keldra::metrics::history
