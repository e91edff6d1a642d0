-- An audit log as kyv wrote it before its two chains shared one append (the appends of
-- write_sample in audit_chain_test.cc, dumped with sqlite3 .dump); it must verify, and today's appends match it.
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE audit_version (version INTEGER NOT NULL);
INSERT INTO audit_version VALUES(1);
INSERT INTO audit_version VALUES(2);
CREATE TABLE audit (
  id INTEGER PRIMARY KEY,
  time INTEGER NOT NULL,
  org TEXT,
  actor TEXT NOT NULL,
  actor_kind TEXT NOT NULL,
  user_id INTEGER,
  user_email TEXT,
  token_id INTEGER,
  token_name TEXT,
  surface TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT,
  details TEXT NOT NULL DEFAULT '{}',
  outcome TEXT NOT NULL,
  ip TEXT,
  user_agent TEXT,
  request_id TEXT,
  prev_hash TEXT NOT NULL,
  hash TEXT NOT NULL
);
INSERT INTO audit VALUES(1,1767225600000,'acme','Alice <alice@example.com>','person',7,'alice@example.com',12,'ci','rest','app.deploy','shop/web','{"a":{"b":[1,2]},"z":1}','ok','192.0.2.7','curl/8.5','req-1','0000000000000000000000000000000000000000000000000000000000000000','af2293bb008f18b24c62e1ee7be43765cf0aab4d957828e72b9439eeb5e1ab20');
INSERT INTO audit VALUES(2,1767225601000,NULL,'badname��end','anonymous',NULL,NULL,NULL,NULL,'rest','xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx',NULL,'{"list":[],"n":-3.5,"text":"tab\there é"}','denied',NULL,NULL,NULL,'af2293bb008f18b24c62e1ee7be43765cf0aab4d957828e72b9439eeb5e1ab20','bd7052d98857acf5c507260fcc462db74d9957d2bf9d85e041411a69f54b80a5');
INSERT INTO audit VALUES(3,1767225602000,'beta','alice@example.com','anonymous',NULL,NULL,NULL,NULL,'rest','user.login',NULL,'{}','ok',NULL,NULL,NULL,'bd7052d98857acf5c507260fcc462db74d9957d2bf9d85e041411a69f54b80a5','1024176dc365a192d83f4890865fdadce43e16b4120348d40bccd7b1310fbf96');
CREATE TABLE audit_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);
INSERT INTO audit_meta VALUES('head_id','3');
INSERT INTO audit_meta VALUES('head_hash','1024176dc365a192d83f4890865fdadce43e16b4120348d40bccd7b1310fbf96');
INSERT INTO audit_meta VALUES('history_head_id','3');
INSERT INTO audit_meta VALUES('history_head_hash','2863ff0f234b08a602b5cb3f79212734ffa7b52cfecb395103bbbcafdaf5eaab');
CREATE TABLE history (
  id INTEGER PRIMARY KEY,
  time INTEGER NOT NULL,
  source TEXT NOT NULL,
  org TEXT,
  project TEXT,
  kind TEXT NOT NULL,
  object_type TEXT,
  object TEXT,
  objects TEXT NOT NULL DEFAULT '',
  actor TEXT,
  level TEXT,
  message TEXT,
  details TEXT NOT NULL DEFAULT '{}',
  prev_hash TEXT NOT NULL,
  hash TEXT NOT NULL
);
INSERT INTO history VALUES(1,1767225603000,'controller','acme','shop','instance-started','instance','db','db oooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooo web','alice@example.com','info','started [31mred[0m','{"a":null,"b":true}','0000000000000000000000000000000000000000000000000000000000000000','237c8ba05e873aa90fd1b050a933a0c29b45f100e71e516ba68b6970ce759739');
INSERT INTO history VALUES(2,1767225595000,'incus',NULL,NULL,'image-created',NULL,NULL,'',NULL,NULL,NULL,'{}','237c8ba05e873aa90fd1b050a933a0c29b45f100e71e516ba68b6970ce759739','dafd6aa22a93354c1b6700285d6b384eec7482742693d674699a56aaed073a28');
INSERT INTO history VALUES(3,1767225605000,'marker',NULL,NULL,'incus.gap',NULL,NULL,'','kyv','info','gap','{"lost":3}','dafd6aa22a93354c1b6700285d6b384eec7482742693d674699a56aaed073a28','2863ff0f234b08a602b5cb3f79212734ffa7b52cfecb395103bbbcafdaf5eaab');
CREATE INDEX audit_org ON audit (org, id);
CREATE INDEX audit_time ON audit (time);
CREATE TRIGGER audit_no_update BEFORE UPDATE ON audit
BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END;
CREATE TRIGGER audit_no_delete BEFORE DELETE ON audit
WHEN (SELECT v FROM audit_meta WHERE k = 'pruning') IS NOT '1'
BEGIN SELECT RAISE(ABORT, 'the audit log is append-only; rows leave only by retention'); END;
CREATE INDEX history_org ON history (org, id);
CREATE INDEX history_time ON history (time);
CREATE TRIGGER history_no_update BEFORE UPDATE ON history
BEGIN SELECT RAISE(ABORT, 'the history is append-only'); END;
CREATE TRIGGER history_no_delete BEFORE DELETE ON history
WHEN (SELECT v FROM audit_meta WHERE k = 'pruning') IS NOT '1'
BEGIN SELECT RAISE(ABORT, 'the history is append-only; rows leave only by retention'); END;
COMMIT;
