#include "quelm_members.hpp"

namespace quelm::binding {

PyMethodDef* quelm_method_table() {
    static PyMethodDef methods[] = {
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

PyGetSetDef* quelm_getset_table() {
    static PyGetSetDef getset[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return getset;
}

}  // namespace quelm::binding
