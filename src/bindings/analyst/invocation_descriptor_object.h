// The Python class `InvocationDescriptor`: a prepared invocation as its canonical bytes.
#pragma once

#include "bindings/module/py_class.h"
#include "invocation/invocation_descriptor.h"

namespace kw::bindings {

PyTypeObject* invocation_descriptor_type();

// A new `InvocationDescriptor` holding `descriptor`; nullptr with a Python error set.
PyObject* invocation_descriptor_to_py(invocation::InvocationDescriptor descriptor);

// A preparation's descriptor as an `InvocationDescriptor`, or its error raised.
PyObject* prepared_descriptor_to_py(
    invocation::DescriptorResult<invocation::InvocationDescriptor> descriptor);

}  // namespace kw::bindings
