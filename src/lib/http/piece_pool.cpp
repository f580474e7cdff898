#include "lib/http/piece_pool.h"

#include <mutex>
#include <utility>
#include <vector>

namespace keldra::http {

struct PiecePool::Shelf {
  const std::size_t keep;
  const std::size_t capacity;
  mutable std::mutex mu;
  // The last piece given back is the first taken: its cache lines are the likeliest still warm.
  std::vector<std::string> pieces;  // guarded by mu
  bool open = true;                 // guarded by mu; false once the pool is gone

  void Give(std::string piece) {
    if (piece.capacity() != capacity) return;
    piece.clear();
    std::lock_guard lock(mu);
    if (!open || pieces.size() >= keep) return;  // freed once the lock is let go
    pieces.push_back(std::move(piece));
  }
};

PiecePool::PiecePool(std::size_t keep, std::size_t piece_capacity)
    : shelf_(std::make_shared<Shelf>(keep, piece_capacity)) {}

PiecePool::~PiecePool() {
  std::vector<std::string> kept;
  std::lock_guard lock(shelf_->mu);
  shelf_->open = false;
  kept.swap(shelf_->pieces);
}

std::string PiecePool::Take() {
  {
    std::lock_guard lock(shelf_->mu);
    if (!shelf_->pieces.empty()) {
      std::string piece = std::move(shelf_->pieces.back());
      shelf_->pieces.pop_back();
      return piece;
    }
  }
  std::string piece;
  piece.reserve(shelf_->capacity);
  return piece;
}

void PiecePool::Give(std::string piece) { shelf_->Give(std::move(piece)); }

std::shared_ptr<const std::string> PiecePool::Share(std::string piece) {
  return std::shared_ptr<const std::string>(new std::string(std::move(piece)),
                                            [shelf = shelf_](std::string* part) {
                                              shelf->Give(std::move(*part));
                                              delete part;
                                            });
}

void PiecePool::Empty() {
  std::vector<std::string> kept;
  {
    std::lock_guard lock(shelf_->mu);
    kept.swap(shelf_->pieces);
  }
}

std::size_t PiecePool::Kept() const {
  std::lock_guard lock(shelf_->mu);
  return shelf_->pieces.size();
}

}  // namespace keldra::http
