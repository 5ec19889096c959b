#pragma once

// What a phone reads from a picture: every QR symbol zbar finds in it, byte for byte.

#include <QImage>
#include <string>
#include <vector>

namespace testing_support {

std::vector<std::string> decodeQr(const QImage& picture);

}  // namespace testing_support
