#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "lib/base/result.h"

// The one binding of libarchive in the server. It is opened on first use, not linked: only a few
// paths read archives (an nginx container's files, a release archive, a compressed download), and
// linked it would bring libxml2 and ICU into every server, idle or not.
namespace keldra::libarchive {

// The functions the server reads archives with, typed as archive.h declares them, so that a call
// through the table is the same call as a linked one.
struct Api {
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_free) read_free;
  decltype(&archive_read_support_filter_bzip2) support_filter_bzip2;
  decltype(&archive_read_support_filter_gzip) support_filter_gzip;
  decltype(&archive_read_support_format_raw) support_format_raw;
  decltype(&archive_read_support_format_tar) support_format_tar;
  decltype(&archive_read_open_memory) open_memory;
  decltype(&archive_read_next_header) next_header;
  decltype(&archive_read_data) read_data;
  decltype(&archive_read_data_skip) data_skip;
  decltype(&archive_error_string) error_string;
  decltype(&archive_filter_code) filter_code;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_filetype) entry_filetype;
  decltype(&archive_entry_size) entry_size;
};

// The table, bound on the first call by whichever thread comes first; every later call gets the
// same table, or the same failure when the library or one of its functions is missing.
Result<const Api*> Load();

}  // namespace keldra::libarchive
