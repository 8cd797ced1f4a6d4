#pragma once

// One row of a table generated from the iso-codes package: a code and its English name, both
// UTF-8.
struct IsoCodeEntry {
    const char* code;
    const char* name;
};
