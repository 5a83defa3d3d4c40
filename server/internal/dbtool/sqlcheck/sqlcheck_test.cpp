/*
 * Two table-driven tests drive the lexical check through its public functions, one table for Valid
 * and one for SideEffects, each row pairing a SQL text with the expected answer. No database is
 * involved: the strings are only tokenized, so they need not be runnable SQL. A mismatch prints
 * the SQL and the loop goes on, so one run shows every failing row.
 */
#include "server/internal/dbtool/sqlcheck/sqlcheck.h"

#include <gtest/gtest.h>

#include <string>

namespace morvalix::dbtool::sqlcheck {
namespace {

// The tokenizer skips punctuation and quoted text, so "(" and "`t`" yield no words and are refused
// like empty input. In "\"commit\" x" the first word is therefore x, which is not a refused one.
// After the first ";" only space and comments may follow, which is why "select 1;;" fails.
TEST(SqlCheck, OneStatementOfAllowedKind) {
  struct Case {
    std::string sql;
    bool want;
  };
  const Case cases[] = {
      {"select 1", true},
      {"select 1;", true},
      {"select 1 ;  -- done\n", true},
      {"select 1; select 2", false},
      {"select 1;;", false},
      {"", false},
      {"  \n\t", false},
      {"-- only\n/* comments */", false},
      {"(", false},
      {"(select 1)", true},
      {"COMMIT", false},
      {"begin transaction", false},
      {"End", false},
      {"savepoint a", false},
      {"release a", false},
      {"RollBack to a", false},
      {"start transaction", true},
      {"abort", true},
      {"attach database 'x.db' as x", false},
      {"detach x", false},
      {"vacuum", false},
      {"pragma table_info(\"t\")", true},
      {"pragma /* c */ database_list", true},
      {"pragma journal_mode", false},
      {"pragma journal_mode = wal", false},
      {"pragma", false},
      {"pragma main.table_info(t)", false},
      {"select 'it''s'", true},
      {"select 'a\\'b'", false},
      {"select 'open", false},
      {"select $$;$$", true},
      {"select $tag$ ; $tag$", true},
      {"select $a-$ 1", true},
      {"/* outer /* inner */ still */ select 1", true},
      {"/* outer /* inner */ select 1", false},
      {"\"commit\" x", true},
      {"[begin] select", true},
      {"`t`", false},
      {"select \xa0 1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Valid(c.sql), c.want) << c.sql;
}

// Unlike in Valid, names in double quotes count as words here, so "\"pg_ls_dir\"" is caught while
// the string 'pg_read_file' is not. Listed functions must match whole, so query_to_xml_rows
// passes, but dblink_exec is caught by its prefix. Empty text gives an empty word list and false;
// an unclosed quote gives no list at all and true.
TEST(SqlCheck, SideEffectsAReadOnlyTransactionDoesNotStop) {
  struct Case {
    std::string sql;
    bool want;
  };
  const Case cases[] = {
      {"select 1", false},
      {"insert into t values (1)", false},
      {"select 'pg_read_file' as name", false},
      {"select 1 -- pg_ls_dir\n", false},
      {"copy t to stdout", false},
      {"COPY (select 1) TO PROGRAM 'touch /tmp/x'", true},
      {"copy t from program 'cat /etc/passwd'", true},
      {"DO $$ begin perform 1; end $$", true},
      {"call p()", true},
      {"select pg_read_file('/etc/passwd')", true},
      {"select pg_catalog.PG_READ_BINARY_FILE('x')", true},
      {"select \"pg_ls_dir\"('.')", true},
      {"select lo_import('/etc/hosts')", true},
      {"select lo_export(1, '/tmp/x')", true},
      {"select * from dblink('host=x', 'select 1') as t(a int)", true},
      {"select dblink_exec('x')", true},
      {"select pg_terminate_backend(1)", true},
      {"select pg_cancel_backend(1)", true},
      {"select pg_reload_conf()", true},
      {"select U&\"pg!005fls!005fdir\" UESCAPE '!' ('.')", true},
      // Functions that run a statement given as text.
      {"select query_to_xml('copy (select 1) to program $$id$$', true, false, '')", true},
      {"select Query_To_XmlSchema('select 1', true, false, '')", true},
      {"select query_to_xml_and_xmlschema('select 1', true, false, '')", true},
      {"select cursor_to_xml('c', 1, true, false, '')", true},
      {"select table_to_xml('t', true, false, '')", true},
      {"select \"query_to_xml\"('select 1', true, false, '')", true},
      {"select query_to_xml_rows from t", false},
      // Files, signals, configuration, log and channels of the server.
      {"select pg_stat_file('postgresql.conf')", true},
      {"select * from pg_ls_logdir()", true},
      {"select pg_rotate_logfile()", true},
      {"select pg_notify('c', 'x')", true},
      {"Copy t To Program 'id'", true},
      {"select 'unclosed", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SideEffects(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace morvalix::dbtool::sqlcheck
