#pragma once
namespace zelvo {
class VectorStore;
}
