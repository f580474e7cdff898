#pragma once

#include <libpq-fe.h>

#include "lib/base/result.h"

namespace keldra::db {

// The one binding of libpq in the server: the long reads here and the setup wizard's connection
// test both call through it. It is opened on first use, not linked, so that a server on SQLite
// never maps it; once a PostgreSQL database is open, SOCI's backend has loaded this very library.
struct LibPq {
  decltype(&PQconnectStartParams) connect_start_params;
  decltype(&PQconnectPoll) connect_poll;
  decltype(&PQstatus) status;
  decltype(&PQsocket) socket;
  decltype(&PQfinish) finish;
  decltype(&PQconninfoParse) conninfo_parse;
  decltype(&PQconninfoFree) conninfo_free;
  decltype(&PQerrorMessage) error_message;
  decltype(&PQsendQuery) send_query;
  decltype(&PQconsumeInput) consume_input;
  decltype(&PQisBusy) is_busy;
  decltype(&PQprepare) prepare;
  decltype(&PQdescribePrepared) describe_prepared;
  decltype(&PQexecPrepared) exec_prepared;
  decltype(&PQsendQueryPrepared) send_query_prepared;
  decltype(&PQgetResult) get_result;
  decltype(&PQresultStatus) result_status;
  decltype(&PQresultErrorMessage) result_error_message;
  decltype(&PQntuples) ntuples;
  decltype(&PQnfields) nfields;
  decltype(&PQftype) ftype;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQgetlength) getlength;
  decltype(&PQgetisnull) getisnull;
  decltype(&PQclear) clear;
};

// The table, bound on the first call by whichever thread comes first; every later call gets the
// same table, or the same failure when the library or one of its functions is missing.
Result<const LibPq*> LoadLibpq();

}  // namespace keldra::db
