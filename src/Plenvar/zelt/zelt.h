// The document store in one include: the store handle, its options and the four query builders.
// See plenvar.h for the on-disk layout and the locking, and structs/fields.h for how records
// declare their stored fields.
#pragma once

#include "Plenvar/structs/structs.h"
#include "Plenvar/zelt/cust_error/prj_error.h"
#include "Plenvar/zelt/insert.h"
#include "Plenvar/zelt/plenvar.h"
#include "Plenvar/zelt/remove.h"
#include "Plenvar/zelt/select.h"
#include "Plenvar/zelt/update.h"
