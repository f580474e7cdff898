/*
 * Fills a table of libpq function pointers by looking each one up by name at run time, so callers
 * go through the table instead of linking the library.
 */
#include "lib/db/libpq.h"

#include "lib/dynlib/dynlib.h"

namespace keldra::db {

Result<const LibPq*> LoadLibpq() {
  // Initialising a function-local static is thread-safe in C++, so racing first callers wait for
  // one load without a lock here.
  static const auto api =
      dynlib::Load<LibPq>(KELDRA_LIBPQ_SONAME, [](dynlib::Binder& bind, LibPq& t) {
        // The compiler can't check a name against its field, and a field added to LibPq stays
        // unfilled until it gets a line here.
        bind(t.connect_start_params, "PQconnectStartParams");
        bind(t.connect_poll, "PQconnectPoll");
        bind(t.status, "PQstatus");
        bind(t.socket, "PQsocket");
        bind(t.finish, "PQfinish");
        bind(t.conninfo_parse, "PQconninfoParse");
        bind(t.conninfo_free, "PQconninfoFree");
        bind(t.error_message, "PQerrorMessage");
        bind(t.send_query, "PQsendQuery");
        bind(t.consume_input, "PQconsumeInput");
        bind(t.is_busy, "PQisBusy");
        bind(t.prepare, "PQprepare");
        bind(t.describe_prepared, "PQdescribePrepared");
        bind(t.exec_prepared, "PQexecPrepared");
        bind(t.send_query_prepared, "PQsendQueryPrepared");
        // After a sent query this must be called until it returns null, or the connection refuses
        // the next command.
        bind(t.get_result, "PQgetResult");
        bind(t.result_status, "PQresultStatus");
        bind(t.result_error_message, "PQresultErrorMessage");
        bind(t.ntuples, "PQntuples");
        bind(t.nfields, "PQnfields");
        bind(t.ftype, "PQftype");
        bind(t.getvalue, "PQgetvalue");
        bind(t.getlength, "PQgetlength");
        bind(t.getisnull, "PQgetisnull");
        bind(t.clear, "PQclear");
      });
  return dynlib::Loaded(api);
}

}  // namespace keldra::db
