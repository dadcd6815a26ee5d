// The tables compiled into the library.
#ifndef QUORVANE_BUILTIN_TABLES_H
#define QUORVANE_BUILTIN_TABLES_H

#include "data/quorvane_tables.h"

quorvane_table quorvane_builtin_table(quorvane_table_id id);

#endif  // QUORVANE_BUILTIN_TABLES_H
