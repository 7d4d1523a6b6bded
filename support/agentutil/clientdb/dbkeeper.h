// One idle connection of this process to the agent's own database, kept from its first use until
// the library is unloaded.
//
// The database keeps a write-ahead log. While some connection of the process holds the database
// open, the log's index stays mapped and the log is not copied back and removed at every close, so
// the open-one-statement-close pattern of every caller costs little more than its statement, and a
// commit costs no flush to the disk. The log is copied back into the file as it grows and when the
// last connection closes. Nothing is read through the kept connection: every caller still sees what
// any process committed before it.
#pragma once

// Keeps `path` (the database's UTF-8 Windows path) open, switching the database to the write-ahead
// log when it first does; a different database replaces the one kept. Failures are ignored: the
// callers work the same, only slower.
void KeepDatabaseOpen(const char* path);
