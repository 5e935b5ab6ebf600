#pragma once
namespace zelvo {
class Embedder;
}
