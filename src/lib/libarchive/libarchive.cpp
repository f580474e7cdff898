/*
 * Fills the table of libarchive function pointers by binding each member of Api to the C function
 * it is typed after. The work happens in the initialiser of a function-local static, which the
 * language runs once even when several threads arrive together, so no lock is needed here. The
 * static lives until the process exits, and its result, good or bad, answers each later call.
 */
#include "lib/libarchive/libarchive.h"

#include "lib/dynlib/dynlib.h"

namespace keldra::libarchive {

Result<const Api*> Load() {
  static const auto api =
      dynlib::Load<Api>(KELDRA_LIBARCHIVE_SONAME, [](dynlib::Binder& bind, Api& a) {
        bind(a.read_new, "archive_read_new");
        bind(a.read_free, "archive_read_free");
        bind(a.support_filter_bzip2, "archive_read_support_filter_bzip2");
        bind(a.support_filter_gzip, "archive_read_support_filter_gzip");
        bind(a.support_format_raw, "archive_read_support_format_raw");
        bind(a.support_format_tar, "archive_read_support_format_tar");
        bind(a.open_memory, "archive_read_open_memory");
        bind(a.next_header, "archive_read_next_header");
        bind(a.read_data, "archive_read_data");
        bind(a.data_skip, "archive_read_data_skip");
        bind(a.error_string, "archive_error_string");
        bind(a.filter_code, "archive_filter_code");
        bind(a.entry_pathname, "archive_entry_pathname");
        bind(a.entry_filetype, "archive_entry_filetype");
        bind(a.entry_size, "archive_entry_size");
      });
  return dynlib::Loaded(api);
}

}  // namespace keldra::libarchive
