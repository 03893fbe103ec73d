#include "pipeline/connection.h"

CONNECTION_T *connection_new() { return new CONNECTION_T; }

void connection_free(CONNECTION_T *connection) { delete connection; }
