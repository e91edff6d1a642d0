#include "kyv_core/sqlite.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/paths.h"

namespace kyv_core::sqlite {
namespace {

TEST(Sqlite, RoundTripsValuesAndNulls) {
  kyv_test::TempDir dir;
  Db db = Db::open(dir.path() / "t.db", "test store");
  db.exec("CREATE TABLE t (a TEXT, b BLOB, c INTEGER, d REAL)");
  Stmt(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4)").text(1, "x").blob(2, "").int64(3, -7).real(4, 1.5).run();
  Stmt(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4)")
      .opt_text(1, std::nullopt).null(2).opt_int64(3, std::nullopt).null(4).run();
  Stmt st(db, "SELECT a, b, c, d FROM t ORDER BY rowid");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "x");
  EXPECT_FALSE(st.is_null(1)) << "an empty blob is not NULL";
  EXPECT_EQ(st.column_int64(2), -7);
  EXPECT_EQ(st.column_double(3), 1.5);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_opt_text(0), std::nullopt);
  EXPECT_TRUE(st.is_null(1));
  EXPECT_EQ(st.column_opt_int64(2), std::nullopt);
  EXPECT_FALSE(st.step());
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  kyv_test::TempDir dir;
  Db db = Db::open(dir.path() / "t.db", "test store");
  db.exec("CREATE TABLE t (a INTEGER)");
  {
    Transaction tx(db);
    Stmt(db, "INSERT INTO t VALUES (1)").run();
  }
  {
    Transaction tx(db);
    Stmt(db, "INSERT INTO t VALUES (2)").run();
    tx.commit();
  }
  Stmt st(db, "SELECT group_concat(a) FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "2");
}

TEST(Sqlite, ErrorsCarryTheLabel) {
  kyv_test::TempDir dir;
  Db db = Db::open(dir.path() / "t.db", "audit log");
  EXPECT_EQ(kyv_test::message_of([&] { Stmt(db, "SELECT * FROM missing"); }),
            "audit log: prepare: no such table: missing");
  EXPECT_NE(kyv_test::message_of([&] {
              Db::open(dir.path() / "absent.db", "audit log", {.create = false});
            }).find("audit log: open "),
            std::string::npos);
}

TEST(Sqlite, RefusesALinkWhenAskedNotToFollow) {
  kyv_test::TempDir dir;
  { Db::open(dir.path() / "real.db", "s"); }
  ASSERT_EQ(::symlink((dir.path() / "real.db").c_str(), (dir.path() / "link.db").c_str()), 0);
  EXPECT_THROW(Db::open(dir.path() / "link.db", "s"), error::Error);
  EXPECT_NO_THROW(Db::open(dir.path() / "link.db", "s", {.no_follow = false}));
}

}  // namespace
}  // namespace kyv_core::sqlite
