#pragma once
// The program's one JSON writer and its strict typed reader: json_write.h writes everything
// the program emits, json_read.h reads a typed value strictly. Files that only write include
// json_write.h alone.
#include "core/json_read.h"
#include "core/json_write.h"
