// Arrays of other frameworks through DLPack: an object's __dlpack__()
// capsule, taken as its consumer.
//
// The structs are DLPack's unversioned ABI ("dltensor" capsules), which
// every exporter hands out when __dlpack__ is called without max_version:
// torch, JAX, CuPy, numpy 1.22 and later.  The tensor is owned from the
// moment the capsule is renamed "used_dltensor" until the deleter runs,
// with the GIL held (numpy's deleter drops a reference).
#pragma once

#include "interp/base.hpp"
#include "interp/errors.hpp"

#include <cstdint>
#include <utility>

namespace interp {

namespace dlpack {

struct Device {
    int32_t device_type;
    int32_t device_id;
};
struct DataType {
    uint8_t code;  // 0 int, 1 uint, 2 float, 4 bfloat, 5 complex, 6 bool
    uint8_t bits;
    uint16_t lanes;
};
struct Tensor {
    void* data;
    Device device;
    int32_t ndim;
    DataType dtype;
    int64_t* shape;
    int64_t* strides;  // in elements; null: C order
    uint64_t byte_offset;
};
struct ManagedTensor {
    Tensor dl_tensor;
    void* manager_ctx;
    void (*deleter)(ManagedTensor*);
};

enum : int32_t { kCPU = 1, kCUDA = 2, kCUDAHost = 3, kROCM = 10, kROCMHost = 11, kCUDAManaged = 13 };

// Memory the processor reads in place: the host, pinned host memory included.
inline bool on_host(int32_t device_type) {
    return device_type == kCPU || device_type == kCUDAHost || device_type == kROCMHost;
}

inline const char* device_name(int32_t t) {
    switch (t) {
        case kCUDA: return "a CUDA GPU";
        case 4: return "an OpenCL device";
        case 7: return "a Vulkan device";
        case 8: return "a Metal (Apple GPU) device";
        case 9: return "a VPI device";
        case kROCM: return "a ROCm GPU";
        case 12: return "an external DMA device";
        case kCUDAManaged: return "CUDA managed memory";
        case 14: return "a oneAPI device";
        case 15: return "a WebGPU device";
        case 16: return "a Hexagon device";
        case 17: return "a MAIA device";
    }
    return "a device other than the CPU";
}

}  // namespace dlpack

// A tensor taken from an object's __dlpack__(), released when this goes
// (with the GIL held).
class DLPackView {
public:
    DLPackView() = default;
    // The deleter may run Python code (numpy's drops a reference, a
    // producer's may be a Python callback): never with an exception set, so
    // the one the caller is raising is set aside and put back after it.
    ~DLPackView() {
        if (!t_ || !t_->deleter) return;
        Ref raised = PyErr_Occurred() ? take_exception() : Ref();
        t_->deleter(t_);
        if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
        if (raised) restore_exception(std::move(raised));
    }
    DLPackView(const DLPackView&) = delete;
    DLPackView& operator=(const DLPackView&) = delete;

    enum class Got { ok, absent, failed };

    // `o`'s tensor: absent when `o` has no __dlpack__ (no error), failed with
    // the exception set, TypeError naming `what` for memory off the host.
    Got get(PyObject* o, PyObject* dlpack_name, PyObject* device_name, const char* what) {
        PyTypeObject* tp = Py_TYPE(o);
        Ref method = capi::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(tp), dlpack_name));
        if (!method) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Got::failed;
            PyErr_Clear();
            return Got::absent;
        }
        method.reset();
        // Where the tensor lives, asked first: a GPU tensor's export may
        // itself wait for the device.
        if (Ref dev = capi::steal(PyObject_CallMethodNoArgs(o, device_name))) {
            if (!PyTuple_Check(dev.get()) || PyTuple_GET_SIZE(dev.get()) < 1) {
                PyErr_Format(PyExc_TypeError,
                             "%s.__dlpack_device__() gave %s%.200s%s, not a (device type, "
                             "device id) tuple",
                             what, PyTuple_Check(dev.get()) ? "" : "'",
                             PyTuple_Check(dev.get()) ? "()" : Py_TYPE(dev.get())->tp_name,
                             PyTuple_Check(dev.get()) ? "" : "'");
                return Got::failed;
            }
            const long type = PyLong_AsLong(PyTuple_GET_ITEM(dev.get(), 0));
            if (type == -1 && PyErr_Occurred()) return Got::failed;
            if (!dlpack::on_host(static_cast<int32_t>(type))) return off_host(what, type);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            return Got::failed;
        }
        Ref capsule = capi::steal(PyObject_CallMethodNoArgs(o, dlpack_name));
        if (!capsule) return Got::failed;
        if (!PyCapsule_IsValid(capsule.get(), "dltensor")) {
            PyErr_Format(PyExc_TypeError,
                         "%s.__dlpack__() gave no unused DLPack tensor capsule ('dltensor')", what);
            return Got::failed;
        }
        auto* t = static_cast<dlpack::ManagedTensor*>(PyCapsule_GetPointer(capsule.get(), "dltensor"));
        if (!t || PyCapsule_SetName(capsule.get(), "used_dltensor") < 0) return Got::failed;
        t_ = t;
        if (!dlpack::on_host(t->dl_tensor.device.device_type))
            return off_host(what, t->dl_tensor.device.device_type);
        return Got::ok;
    }

    const dlpack::Tensor& tensor() const { return t_->dl_tensor; }

private:
    static Got off_host(const char* what, long type) {
        PyErr_Format(PyExc_TypeError,
                     "%s is in the memory of %s (DLPack device type %ld): move it to the CPU "
                     "first (torch: .cpu(); JAX: jax.device_get(); CuPy: .get())",
                     what, dlpack::device_name(static_cast<int32_t>(type)), type);
        return Got::failed;
    }

    dlpack::ManagedTensor* t_ = nullptr;
};

}  // namespace interp
