#pragma once
namespace zelvo::db {
class Connection;
}
