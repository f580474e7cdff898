#include "platform/runtimetune/runtimetune.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/runtimetune/release.h"

namespace keldra::platform::runtimetune {
namespace {

bool ParseHex(std::string_view text, std::uintptr_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// Read-only private mappings, holding no page of their own, of the files `pick` accepts (given
// the mapping's path).
template <typename Pick>
std::vector<PageRange> DroppableMappedPages(std::string_view smaps, const Pick& pick) {
  std::vector<PageRange> out;
  // The mapping being read, while it is one of the picked read-only ones, and what its fields
  // have said so far.
  std::optional<PageRange> current;
  bool unwritten = false;  // "Anonymous: 0 kB" seen
  bool swapped = false;    // "Swap:" above 0
  auto close = [&] {
    if (current && unwritten && !swapped) out.push_back(*current);
    current.reset();
    unwritten = false;
    swapped = false;
  };
  while (!smaps.empty()) {
    std::size_t nl = smaps.find('\n');
    std::string_view line = smaps.substr(0, nl);
    smaps.remove_prefix(nl == std::string_view::npos ? smaps.size() : nl + 1);
    // A mapping's first line: "start-end perms offset dev inode [path]"; its fields follow as
    // "Key:   value kB" lines.
    std::size_t dash = line.find('-');
    std::size_t space = line.find(' ');
    if (dash != std::string_view::npos && space != std::string_view::npos && dash < space) {
      close();
      PageRange r;
      if (!ParseHex(line.substr(0, dash), r.start) ||
          !ParseHex(line.substr(dash + 1, space - dash - 1), r.end)) {
        continue;
      }
      std::string_view perms = line.substr(space + 1, 4);
      std::size_t slash = line.find('/');
      if (perms.size() < 4 || perms[1] != '-' || perms[3] != 'p' ||
          slash == std::string_view::npos) {
        continue;
      }
      if (pick(line.substr(slash))) current = r;
      continue;
    }
    if (!current) continue;
    // "Anonymous:" is the mapping's own (copied-on-write) memory, and "Swap:" that memory while
    // it is swapped out: only a mapping with neither is the file's content as it is on disk.
    // Dropping a swapped-out relocated page would read the file's unrelocated one back.
    bool anonymous = line.starts_with("Anonymous:");
    if (!anonymous && !line.starts_with("Swap:")) continue;
    std::string_view kb = line.substr(line.find(':') + 1);
    kb.remove_prefix(std::min(kb.find_first_not_of(' '), kb.size()));
    const bool zero = kb.starts_with("0 ");
    if (anonymous) {
      unwritten = zero;
    } else {
      swapped = !zero;
    }
  }
  close();
  return out;
}

std::string_view FileName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// "libc.so.6", "ld-linux-x86-64.so.2", "libfoo.so"; not "libfoo.sock" nor "x.so-data".
bool SharedObject(std::string_view file) {
  for (std::size_t at = file.find(".so"); at != std::string_view::npos;
       at = file.find(".so", at + 1)) {
    if (at + 3 == file.size() || file[at + 3] == '.') return true;
  }
  return false;
}

std::optional<std::string> ReadSmaps() {
  std::ifstream in("/proc/self/smaps");
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t Release(const std::vector<PageRange>& ranges) {
  std::size_t released = 0;
  for (const PageRange& r : ranges) {
    // For a private mapping of a file, the pages read afterwards are the file's again, which
    // these never stopped being.
    if (::madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED) == 0) {
      released += r.end - r.start;
    }
  }
  return released;
}

}  // namespace

std::vector<PageRange> DroppableLibraryPages(std::string_view smaps,
                                             std::span<const std::string_view> libraries) {
  return DroppableMappedPages(smaps, [&](std::string_view path) {
    std::string_view file = FileName(path);
    return std::ranges::any_of(libraries,
                               [&](std::string_view lib) { return file.starts_with(lib); });
  });
}

std::vector<PageRange> DroppableCodePages(std::string_view smaps, std::string_view executable) {
  return DroppableMappedPages(smaps, [&](std::string_view path) {
    return (!executable.empty() && path == executable) || SharedObject(FileName(path));
  });
}

std::size_t ReleaseLibraryPages(std::span<const std::string_view> libraries) {
  auto text = ReadSmaps();
  return text ? Release(DroppableLibraryPages(*text, libraries)) : 0;
}

std::size_t ReleaseCodePages() {
  // Which mappings hold nothing of their own comes from smaps; which of their pages belong to a
  // loaded object's never-written segment comes from the loader's list. A library being opened
  // meanwhile is first mapped as one read-only stretch that its writable segment then replaces
  // and its relocations write, so a read-only mapping in smaps alone may be such a stretch; an
  // object is listed only once its segments are in place, and these segments are never
  // relocated. The pages are dropped inside the walk of that list, which holds the loader's lock:
  // an object closed meanwhile cannot leave the list, be unmapped and have its place taken by
  // another until the walk is over.
  auto text = ReadSmaps();
  if (!text) return 0;
  std::error_code ec;
  // smaps names a replaced executable as readlink does, with " (deleted)" after it.
  std::string executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  struct Walk {
    std::vector<PageRange> clean;
    std::size_t released = 0;
  } walk{.clean = DroppableCodePages(*text, ec ? std::string_view() : executable)};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& w = *static_cast<Walk*>(data);
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_DYNAMIC) {
            // An object whose code is relocated in place has written pages in its code.
            auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
            for (; dyn->d_tag != DT_NULL; ++dyn) {
              if (dyn->d_tag == DT_TEXTREL ||
                  (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0)) {
                return 0;
              }
            }
          }
        }
        std::vector<PageRange> drop;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
          // Whole pages only: a page shared with a writable neighbour is not the segment's.
          std::uintptr_t seg_start = (info->dlpi_addr + ph.p_vaddr + page - 1) / page * page;
          std::uintptr_t seg_end = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) / page * page;
          for (const PageRange& m : w.clean) {
            std::uintptr_t start = std::max(m.start, seg_start);
            std::uintptr_t end = std::min(m.end, seg_end);
            if (start < end) drop.push_back({start, end});
          }
        }
        w.released += Release(drop);
        return 0;
      },
      &walk);
  return walk.released;
}

void TrimFreeMemory() { ::malloc_trim(0); }

void ReleaseFreeMemory() {
  TrimFreeMemory();
  ReleaseCodePages();
}

std::size_t FileResidentBytes() {
  // statm's third field: resident pages shared with a file (or shared memory, which this
  // process has none of).
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0, shared = 0;
  if (!(in >> size >> resident >> shared)) return 0;
  return shared * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

CodePageRelease::CodePageRelease(std::function<std::size_t()> resident,
                                 std::function<void()> drop)
    : resident_(std::move(resident)), drop_(std::move(drop)) {}

void CodePageRelease::DropCodePages() { ReleaseCodePages(); }

bool CodePageRelease::Tick() {
  constexpr int kStartTicks = 2;
  bool drop = false;
  if (ticks_ < kStartTicks) {
    ++ticks_;
    drop = true;
  } else if (measure_next_) {
    idle_resident_ = resident_();
    measure_next_ = false;
  } else {
    drop = resident_() >= idle_resident_ + kBurstGrowth;
  }
  if (drop) {
    drop_();
    measure_next_ = true;
  }
  return drop;
}

std::function<void()> ReleaseAfterBursts() {
  return [code = std::make_shared<CodePageRelease>()] {
    TrimFreeMemory();
    code->Tick();
  };
}

void TuneAllocator(int own_pages_from) {
  // Setting either threshold turns off glibc's moving of both; the heap top is trimmed at the
  // same size. Not more: malloc_trim does not shrink the top of a thread's own heap, so what a
  // higher threshold kept there would stay after every burst. Buffers that answers reuse (the
  // pieces of long ones) are kept by their pools instead, which the release after a burst empties.
  ::mallopt(M_MMAP_THRESHOLD, own_pages_from);
  ::mallopt(M_TRIM_THRESHOLD, own_pages_from);
  ::mallopt(M_ARENA_MAX, AllocatorArenas(std::thread::hardware_concurrency()));
}

int AllocatorArenas(unsigned cores) { return static_cast<int>(std::max(2u, cores)); }

std::jthread StartPeriodicRelease(Context ctx, std::chrono::nanoseconds period,
                                  std::function<void()> release, std::chrono::nanoseconds first) {
  if (period <= std::chrono::nanoseconds::zero()) period = kDefaultReleasePeriod;
  if (first <= std::chrono::nanoseconds::zero()) first = period;
  return std::jthread([ctx = std::move(ctx), period, first, release = std::move(release)] {
    if (ctx.WaitFor(first)) return;
    release();
    while (!ctx.WaitFor(period)) release();
  });
}

}  // namespace keldra::platform::runtimetune
