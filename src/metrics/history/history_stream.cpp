#include "metrics/history/history_stream.h"

#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/http/gzip.h"

namespace keldra::metrics::history {
namespace {

// Pieces ready ahead of the socket: reading stops at the high mark and starts again at the low
// one, so that a client that reads as fast as pages are made costs one hand-over between
// threads per few pieces, not per piece, and a slow one holds at most about half a megabyte.
constexpr std::size_t kPiecesHigh = 8;
constexpr std::size_t kPiecesLow = 2;
// Pieces handed to the writer at once while the answer is still being made. Writing a piece
// takes far less than making one, so a writer woken for every piece took one and slept again:
// two thread switches, a timer reset and a poll per 48 KiB, and on a busy machine each switch
// waits for a core (a day of samples at one connection saw ~60 switches per answer on the I/O
// threads, and more time waiting for a core than running).
constexpr std::size_t kPiecesBatch = 4;
static_assert(kPiecesBatch <= kPiecesHigh, "the producer stops at the high mark and wakes then");

// Room for a piece: a kept one from `pool` when there is one.
std::string NewPiece(http::PiecePool* pool) {
  if (pool != nullptr) return pool->Take();
  std::string piece;
  piece.reserve(http::kPieceCapacity);
  return piece;
}

// Compressed output is handed over once it reaches this size, or at the end: deflate gives a
// tenth of its input or less for these rows, and a chunk per input piece would be a write and
// a chunk header for a few kilobytes.
constexpr std::size_t kCompressedPieceBytes = 32 * 1024;

class Feeder : public std::enable_shared_from_this<Feeder> {
 public:
  Feeder(HistoryStreamParts parts, std::pair<Context, Canceler> ended)
      : in_flight_(std::move(parts.in_flight)),
        parts_(std::move(parts)),
        ctx_(std::move(ended.first)),
        cancel_(std::move(ended.second)) {}

  void Start() {
    std::weak_ptr<Feeder> weak = weak_from_this();
    // The client went away or the server ended the stream: a page being read stops at once.
    parts_.stream->OnClose([weak] {
      if (auto self = weak.lock()) self->cancel_();
    });
    stream_ = parts_.stream;
    parts_.stream.reset();
    // The source holds the feeder; the stream lets go of it when it ends.
    stream_.lock()->SetSource([self = shared_from_this()] { return self->Pull(); });
  }

 private:
  // On an I/O thread: hands over the pieces that are ready, as one chunk written with one
  // gathering write, and keeps the next ones coming. A piece per chunk made a write, a wake-up
  // of the I/O thread and a pull per 48 KiB, and with eight answers at once on two I/O threads
  // each piece waited for a turn.
  http::EventStream::Chunk Pull() {
    http::EventStream::Chunk chunk;
    bool close = false;
    {
      std::lock_guard lock(mu_);
      // While pieces are still being made, a few are taken together; a producer that stopped or
      // finished hands over whatever is left.
      const bool batch = ready_.size() >= kPiecesBatch || !producing_ || finished_;
      if (!ready_.empty() && batch) {
        chunk.assign(std::make_move_iterator(ready_.begin()),
                     std::make_move_iterator(ready_.end()));
        ready_.clear();
        starved_ = false;
      } else if (ready_.empty() && finished_) {
        close = true;
      } else {
        starved_ = true;
      }
    }
    if (close) {
      if (auto stream = stream_.lock()) stream->Close();
      return {};
    }
    Schedule();
    return chunk;
  }

  void Schedule() {
    {
      std::lock_guard lock(mu_);
      if (producing_ || finished_ || failed_ || ready_.size() > kPiecesLow) return;
      producing_ = true;
    }
    parts_.pages->Go([self = shared_from_this()] { self->Produce(); });
  }

  // On a thread of the page group, one at a time per answer.
  void Produce() {
    if (!started_) {
      started_ = true;
      // The gzip layer chose before the server took the answer, which is before the first pull.
      if (auto stream = stream_.lock(); stream && stream->GzipLevel()) {
        auto gzip = http::GzipWriter::New(*stream->GzipLevel());
        if (!gzip) return Abandon(gzip.error());
        gzip_ = std::move(*gzip);
      }
    }
    for (;;) {
      bool last = done_;
      if (!last) {
        if (auto st = ReadPage(); !st) return Abandon(st.error());
        last = done_;
      }
      auto handed = Hand(parts_.text->TakePieces(last), last);
      if (!handed) return Abandon(handed.error());
      bool stop;
      bool wake;
      {
        std::lock_guard lock(mu_);
        if (last) finished_ = true;
        stop = finished_ || ready_.size() >= kPiecesHigh || ctx_.Done();
        // A writer still busy with what it took pulls again when done: only one that found
        // nothing waits to be woken. Waking the I/O thread after every page cost a context
        // switch each, most of them for a writer with pieces still to write.
        wake = starved_ && (ready_.size() >= kPiecesBatch || finished_);
        if (wake) starved_ = false;
      }
      if (stop) {
        Rest();
        // Only now may another Produce start: the next one reads on a connection of its own.
        std::lock_guard lock(mu_);
        producing_ = false;
        // A writer that found nothing while this one was stopping could not start another:
        // woken, it pulls again and does.
        if (starved_) {
          wake = true;
          starved_ = false;
        }
      }
      if (wake) {
        if (auto stream = stream_.lock()) stream->Wake();
      }
      if (stop) return;
    }
  }

  void Rest() {
    if (parts_.rest) parts_.rest();
  }

  Status ReadPage() {
    if (parts_.gate != nullptr && !parts_.gate->TryEnter()) {
      // Nothing is held while waiting: whoever holds the place we wait for may need it.
      Rest();
      if (!parts_.gate->Enter(ctx_)) return Fail(kErrCanceled);
    }
    auto st = parts_.next_page(ctx_, *parts_.text, done_);
    if (parts_.gate != nullptr) parts_.gate->Leave();
    return st;
  }

  // Compresses the pieces when the answer is gzip'd and queues what is ready to send; true when
  // something was.
  Result<bool> Hand(std::vector<std::string> pieces, bool last) {
    std::vector<std::string> out;
    if (!gzip_) {
      out = std::move(pieces);
    } else {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        const bool end = last && i + 1 == pieces.size();
        if (compressed_.capacity() < http::kPieceCapacity) compressed_ = NewPiece(parts_.pool);
        if (auto st = gzip_->Write(pieces[i], compressed_, end); !st) return Fail(st.error());
        if (parts_.pool != nullptr) parts_.pool->Give(std::move(pieces[i]));
        if (compressed_.size() >= kCompressedPieceBytes || end) {
          out.push_back(std::move(compressed_));
          compressed_ = std::string();
        }
      }
    }
    bool any = false;
    std::lock_guard lock(mu_);
    for (std::string& piece : out) {
      if (piece.empty()) continue;
      ready_.push_back(parts_.pool != nullptr
                           ? parts_.pool->Share(std::move(piece))
                           : std::make_shared<const std::string>(std::move(piece)));
      any = true;
    }
    return any;
  }

  // Ends the answer after a failure: cut short, never ended as if it were whole.
  void Abandon(const Error& err) {
    Rest();
    {
      std::lock_guard lock(mu_);
      // Never "finished": a pull in between must not end the answer as if it were whole.
      failed_ = true;
      producing_ = false;
      ready_.clear();
    }
    if (ctx_.Done()) return;  // the client went first: nothing left to tell
    if (parts_.on_failure) parts_.on_failure(err);
    if (auto stream = stream_.lock()) stream->Abort();
  }

  // Declared first, so that it goes last: the answer counts as ended once all of its memory,
  // the page's rows and the text included, has been freed.
  std::shared_ptr<void> in_flight_;
  HistoryStreamParts parts_;
  std::weak_ptr<http::EventStream> stream_;
  Context ctx_;
  Canceler cancel_;
  // Touched only by the one Produce running, and handed from one to the next through mu_.
  bool started_ = false;
  bool done_ = false;
  std::unique_ptr<http::GzipWriter> gzip_;
  std::string compressed_;

  std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> ready_;  // guarded by mu_
  bool producing_ = false;                                // guarded by mu_
  bool finished_ = false;                                 // guarded by mu_
  bool failed_ = false;                                   // guarded by mu_
  // The writer's last pull found nothing: it waits for a Wake to pull again.
  bool starved_ = false;  // guarded by mu_
};

}  // namespace

HistoryText::HistoryText(std::string head, http::PiecePool* pool)
    : text_(NewPiece(pool)), pool_(pool) {
  text_ += head;
}

void HistoryText::Cut() {
  pieces_.push_back(std::move(text_));
  text_ = NewPiece(pool_);
}

std::vector<std::string> HistoryText::TakePieces(bool last) {
  if (last) {
    text_ += "]}";
    pieces_.push_back(std::move(text_));
    text_ = std::string();
  }
  return std::exchange(pieces_, {});
}

std::string HistoryText::Whole() {
  std::string out;
  if (pieces_.empty()) {
    out = std::move(text_);
  } else {
    std::size_t size = text_.size() + 2;
    for (const std::string& piece : pieces_) size += piece.size();
    out.reserve(size);
    for (const std::string& piece : pieces_) out += piece;
    out += text_;
  }
  out += "]}";
  pieces_.clear();
  text_ = std::string();
  return out;
}

void StartHistoryStream(HistoryStreamParts parts) {
  parts.stream->MarkDocument();
  std::make_shared<Feeder>(std::move(parts), WithCancel(Context::Background()))->Start();
}

}  // namespace keldra::metrics::history
