#pragma once
// Template definitions of the record store operations (declared in db/store.h).
