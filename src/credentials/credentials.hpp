// The credentials unit: records and their sealed secrets (credential.hpp), the table's queries and
// writes (credential_store.hpp), private-key inspection (private_key.hpp) and key files (private_key_file.hpp).
#pragma once

#include "credentials/credential.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/private_key.hpp"
#include "credentials/private_key_file.hpp"
