#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace keldra::http {

// Room for one piece of a long streamed answer and the row that crosses its cut, below the
// allocator's own-pages threshold (128 KiB), so that pieces come from the heaps it keeps.
inline constexpr std::size_t kPieceCapacity = 64 * 1024 - 64;

// Buffers for the pieces of long streamed answers, kept from one answer to the next. A piece is
// made on the thread that encodes the answer and freed on the I/O thread that wrote it; freed
// to the allocator, a dozen of them at the top of a heap were handed back to the kernel after
// every answer (each hand-back has every core that runs a server thread flush its TLB) and
// faulted in again by the next one. Kept here, the next answer writes into pages that are
// already there, and the heaps can still give back what they hold: Empty, when the answers have
// stopped, frees what is kept. Safe to use from any thread.
class PiecePool {
 public:
  // Keeps up to `keep` unused pieces of `piece_capacity` bytes.
  explicit PiecePool(std::size_t keep, std::size_t piece_capacity = kPieceCapacity);
  PiecePool(const PiecePool&) = delete;
  PiecePool& operator=(const PiecePool&) = delete;
  ~PiecePool();

  // An empty string with room for a piece: a kept one when there is one.
  std::string Take();
  // Keeps `piece` for a later Take. A piece of another size (one that outgrew its room, or was
  // never the pool's) is freed, as is one beyond `keep`.
  void Give(std::string piece);
  // `piece` as a part of a stream's chunk: when its last holder lets go, it comes back through
  // Give. The pool may be gone by then; the piece is freed.
  std::shared_ptr<const std::string> Share(std::string piece);
  // Frees every kept piece.
  void Empty();
  // Pieces kept now.
  std::size_t Kept() const;

 private:
  struct Shelf;
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace keldra::http
