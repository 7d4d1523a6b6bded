// A thin class layer over SQLite 3 through which every database of the agent is used. Every failure
// is a thrown CppSQLite3Exception (SQLite's own code and text, or CPPSQLITE_ERROR for the layer's
// own checks); nothing here logs, so callers catch the exception and log its message. Statements
// and result tables belong to the object that holds them and are finished when it goes away.
//
// Database names are Windows paths ("C:\Program Files\...\clntinfo.db", UTF-8) and are mapped onto
// the system root at the moment of opening; ":memory:" opens a private in-memory database.
//
// An object is used by one thread at a time; each thread opens its own connection. Waiting for
// another connection's lock on the file is SQLite's, bounded by the busy time-out.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The layer's own failures carry this code; SQLite's carry SQLite's.
constexpr int CPPSQLITE_ERROR = 1000;

class CppSQLite3Exception {
 public:
  // The message reads "<code name>[<code>]: <detail>". With `releaseDetail` the detail text is
  // SQLite's own allocation and is released here (how SQLite's error texts are handed over).
  CppSQLite3Exception(int errorCode, const char* detail, bool releaseDetail = false);
  CppSQLite3Exception(const CppSQLite3Exception& other);
  CppSQLite3Exception& operator=(const CppSQLite3Exception&) = delete;
  virtual ~CppSQLite3Exception();

  int errorCode() const { return code_; }
  const char* errorMessage() const { return message_ != nullptr ? message_ : ""; }

  // "SQLITE_OK" .. "SQLITE_RANGE" for 0..25, "SQLITE_ROW", "SQLITE_DONE", "CPPSQLITE_ERROR",
  // else "UNKNOWN_ERROR".
  static const char* errorCodeAsString(int code);

 private:
  int code_;
  char* message_;
};

class CppSQLite3Query {
 public:
  CppSQLite3Query();
  CppSQLite3Query(sqlite3* db, sqlite3_stmt* statement, bool eof, bool ownsStatement);
  // Moving hands the statement over and leaves the source empty; assigning first finishes what
  // the target held.
  CppSQLite3Query(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query(const CppSQLite3Query&) = delete;
  CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
  virtual ~CppSQLite3Query();

  int NumFields() const;
  int FieldIndex(const char* name) const;
  const char* FieldName(int index) const;
  const char* FieldDeclType(int index) const;
  int FieldDataType(int index) const;

  const char* FieldValue(int index) const;
  const char* FieldValue(const char* name) const;
  bool FieldIsNull(int index) const;
  bool FieldIsNull(const char* name) const;

  int GetIntField(int index, int nullValue = 0) const;
  int GetIntField(const char* name, int nullValue = 0) const;
  int64_t GetInt64Field(int index, int64_t nullValue = 0) const;
  int64_t GetInt64Field(const char* name, int64_t nullValue = 0) const;
  double GetFloatField(int index, double nullValue = 0.0) const;
  double GetFloatField(const char* name, double nullValue = 0.0) const;
  const char* GetStringField(int index, const char* nullValue = "") const;
  const char* GetStringField(const char* name, const char* nullValue = "") const;
  const unsigned char* GetBlobField(int index, int& length) const;
  const unsigned char* GetBlobField(const char* name, int& length) const;

  bool Eof() const;
  void NextRow();
  void Finalize();

 private:
  void CheckStatement() const;
  void CheckIndex(int index) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  bool eof_ = true;
  int columns_ = 0;
  bool ownsStatement_ = false;
};

class CppSQLite3Table {
 public:
  CppSQLite3Table();
  CppSQLite3Table(char** results, int rows, int columns);
  CppSQLite3Table(CppSQLite3Table&& other) noexcept;
  CppSQLite3Table& operator=(CppSQLite3Table&& other) noexcept;
  CppSQLite3Table(const CppSQLite3Table&) = delete;
  CppSQLite3Table& operator=(const CppSQLite3Table&) = delete;
  virtual ~CppSQLite3Table();

  int NumFields() const;
  int NumRows() const;
  const char* FieldName(int index) const;

  // The current row's text, null for NULL.
  const char* FieldValue(int index) const;
  const char* FieldValue(const char* name) const;
  bool FieldIsNull(int index) const;
  bool FieldIsNull(const char* name) const;

  int GetIntField(int index, int nullValue = 0) const;
  int GetIntField(const char* name, int nullValue = 0) const;
  int64_t GetInt64Field(int index, int64_t nullValue = 0) const;
  int64_t GetInt64Field(const char* name, int64_t nullValue = 0) const;
  double GetFloatField(int index, double nullValue = 0.0) const;
  double GetFloatField(const char* name, double nullValue = 0.0) const;
  const char* GetStringField(int index, const char* nullValue = "") const;
  const char* GetStringField(const char* name, const char* nullValue = "") const;

  void SetRow(int row);
  const char* GetStringFieldOrDefault(int row, int index, const char* nullValue = "");
  const char* GetStringFieldOrDefault(int row, const char* name, const char* nullValue = "");
  int GetIntFieldOrDefault(int row, int index, int nullValue = 0);
  int GetIntFieldOrDefault(int row, const char* name, int nullValue = 0);

  // A field of digits only is a count of seconds since 1970 and comes back formatted as
  // "1 Jan 1970 (00:00:00)" (UTC) in `buffer`; any other text comes back as it is.
  const char* GetDateField(int row, int index, char* buffer, int bufferSize, const char* nullValue = "");
  const char* GetDateField(int row, const char* name, char* buffer, int bufferSize, const char* nullValue = "");

  void Finalize();

 private:
  void CheckResults() const;
  int IndexOf(const char* name) const;

  char** results_ = nullptr;
  int rows_ = 0;
  int columns_ = 0;
  int currentRow_ = 0;
};

class CppSQLite3Statement {
 public:
  CppSQLite3Statement();
  CppSQLite3Statement(sqlite3* db, sqlite3_stmt* statement);
  // A statement the connection keeps prepared (CppSQLite3DB::KeptStatement): finishing it resets it
  // and clears its bindings, and hands it back to the connection for the next use.
  CppSQLite3Statement(sqlite3* db, sqlite3_stmt* statement, bool* inUse);
  // Moving hands the statement over and leaves the source empty; assigning first finishes the
  // statement the target held.
  CppSQLite3Statement(CppSQLite3Statement&& other) noexcept;
  CppSQLite3Statement& operator=(CppSQLite3Statement&& other) noexcept;
  CppSQLite3Statement(const CppSQLite3Statement&) = delete;
  CppSQLite3Statement& operator=(const CppSQLite3Statement&) = delete;
  virtual ~CppSQLite3Statement();

  // Runs the statement to its end: the number of rows changed. The statement is reset for reuse.
  int ExecDML();
  // The query reads through this statement and is valid until it is reset or finalized.
  CppSQLite3Query ExecQuery();

  void Bind(int param, const char* value);
  void Bind(int param, int value);
  void Bind(int param, int64_t value);
  void Bind(int param, double value);
  void Bind(int param, const unsigned char* blob, int length);
  void BindNull(int param);
  void Bind(const char* param, const char* value);
  void Bind(const char* param, int value);
  void Bind(const char* param, int64_t value);
  void Bind(const char* param, double value);
  void Bind(const char* param, const unsigned char* blob, int length);
  void BindNull(const char* param);
  int BindParameterIndex(const char* param);

  void Reset();
  void Finalize();

 private:
  void CheckDB() const;
  void CheckStatement() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  bool* inUse_ = nullptr;  // set for a kept statement: its connection's mark that it is lent out
};

class CppSQLite3DB {
 public:
  CppSQLite3DB();
  CppSQLite3DB(const CppSQLite3DB&) = delete;  // a connection has exactly one owner
  CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
  virtual ~CppSQLite3DB();

  void Open(const char* fileName);
  // As Open, for a database that holds secrets: the file is created readable by its owning account
  // only, and an existing one (with its side files) is made so.
  void OpenOwnerOnly(const char* fileName);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  // Which file a host path leads to (device and inode), as the path mapping saw it; 0s: not known.
  struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool Known() const { return inode != 0; }
    bool operator==(const FileId&) const = default;
  };
  // The host file a database name leads to now, mapped as OpenOwnerOnly maps it (which also makes
  // an existing file owner-only again), and which file that is when `fileId` is given; false when
  // it leads to none.
  static bool HostPathOf(const char* fileName, std::string& hostPath, FileId* fileId = nullptr);
  // The host file the connection has open ("" when closed).
  const std::string& HostPath() const { return hostPath_; }
  // True when the connection is open on `hostPath` and that file was neither removed nor replaced
  // since the connection opened it. `fileId`, which file the path leads to now (from HostPathOf
  // just before), spares a stat of the file when both it and the connection's file are known.
  bool IsOpenOnHost(const std::string& hostPath, const FileId& fileId);
  bool IsOpenOnHost(const std::string& hostPath);
  // The schema's version number (SQLite's schema cookie): it changes with every change of any
  // table, by any connection.
  int SchemaVersion();
  // Set by an owner that made sure of the tables it uses when it opened or reused the connection:
  // a statement on a table dropped since fails by itself, so the steps need not look into the
  // schema first. Cleared when the connection closes.
  void SetTablesMadeSure(bool madeSure) { tablesMadeSure_ = madeSure; }
  bool TablesMadeSure() const { return tablesMadeSure_; }
  // Whether other connections (of any process) committed, for an owner that would otherwise look
  // into the schema again at every reuse of the connection. WatchOtherCommits starts from now (an
  // owner calls it before its look); NoOtherCommits then stays true while only this connection
  // commits. Both are false when it cannot be told: the database keeps no write-ahead log, or a
  // commit could not be told apart from another connection's. Read from the log's shared index
  // without a lock or a transaction.
  bool WatchOtherCommits();
  bool NoOtherCommits();

  void SetBusyTimeout(int milliseconds);
  int BusyTimeout() const { return busyTimeoutMs_; }

  int ExecDML(const char* sql);
  CppSQLite3Query ExecQuery(const char* sql);
  int ExecScalar(const char* sql, int nullValue = 0);
  bool TableExists(const char* table);
  CppSQLite3Table GetTable(const char* sql);
  CppSQLite3Statement CompileStatement(const char* sql);
  // As CompileStatement, for a statement run again and again: it is prepared once and kept by the
  // connection until it closes, so later calls skip the parsing. While one is in use the same text
  // gets a statement of its own.
  CppSQLite3Statement KeptStatement(const char* sql);
  void EnableForeignKeys(bool enable);
  bool IsAutoCommitOn();

 private:
  void OpenMapped(const char* fileName, uint32_t flags);
  void CheckDB() const;
  sqlite3_stmt* Compile(const char* sql);

  struct Kept {
    sqlite3_stmt* statement = nullptr;
    bool inUse = false;
  };
  void FinalizeKept();

  sqlite3* db_ = nullptr;
  std::string hostPath_;  // the file the connection has open
  FileId fileId_;         // which file that is, when known for certain
  int busyTimeoutMs_ = 60000;
  bool tablesMadeSure_ = false;
  // The header of the write-ahead log's shared index, which every commit rewrites.
  struct LogHeader {
    unsigned char bytes[48] = {};
    bool operator==(const LogHeader&) const = default;
  };
  bool ReadLogHeader(LogHeader& header) const;
  static int OnCommit(void* self);
  static int OnLogWritten(void* self, sqlite3* db, const char* name, int frames);
  bool inLogMode_ = false;  // the connection keeps the log (known once seen)
  bool hooked_ = false;
  bool watching_ = false;
  // The header as this connection's last commit left it, and as it was just before the commit
  // under way.
  LogHeader expected_;
  LogHeader beforeOwn_;
  std::unordered_map<std::string, Kept> kept_;  // nodes stay put: statements point at inUse
};

// One binary record, held either as its raw bytes or as the text the binary encoding gives them
// (see binarycodec.h); the form changes on demand, in place.
class DbBinaryField {
 public:
  DbBinaryField() = default;

  void SetBinary(const unsigned char* bytes, int length);
  // Room for `length` raw bytes, which the caller then fills through the returned buffer.
  unsigned char* AllocBuffer(int length);
  // The encoded, zero-terminated text.
  const unsigned char* GetEncoded();
  void SetEncoded(const unsigned char* text);
  const unsigned char* GetBinary();
  int GetBinaryLength();
  void Clear();

 private:
  std::vector<unsigned char> buffer_;
  int binaryLength_ = 0;
  int encodedLength_ = 0;
  bool encoded_ = false;
};

// One SQL text made with SQLite's formatter ("%Q" quotes a text and doubles its quotes, "%w" does
// the same for an identifier), held until the next Format or the object's end.
class DbFormatBuffer {
 public:
  DbFormatBuffer() = default;
  DbFormatBuffer(const DbFormatBuffer&) = delete;
  DbFormatBuffer& operator=(const DbFormatBuffer&) = delete;
  ~DbFormatBuffer();

  const char* Format(const char* format, ...);
  void Clear();
  operator const char*() const { return text_; }

 private:
  char* text_ = nullptr;
};
