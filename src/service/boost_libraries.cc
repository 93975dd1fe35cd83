// The compiled parts of Boost.Asio and Boost.Beast, once for every program. The whole build
// defines BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (CMakeLists.txt),
// so that their headers only declare these functions, and the files that include them do not
// each compile and optimise their own copy. Nothing of this project belongs here.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
