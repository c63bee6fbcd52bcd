#include "python/messages/Signatures.hpp"

#include "python/messages/EnumClasses.hpp"
#include "python/messages/PyUtil.hpp"
#include "python/messages/Records.hpp"
#include "python/messages/RobotRegsType.hpp"

namespace tavik::messages {

namespace {

// init is the function the class must still have in tp_init for its field table to describe the
// constructor.
struct SignatureDescr {
    PyObject_HEAD
    initproc init;
};

// A count of 3 with tuple and float gives tuple[float, float, float]; a count of 1 with list and
// str gives list[str]. Each item needs a reference of its own, because PyTuple_SET_ITEM takes it
// over.
Ref genericAlias(PyTypeObject* origin, PyTypeObject* item, int count) {
    Ref items = check(PyTuple_New(count));
    for (int i = 0; i < count; ++i) PyTuple_SET_ITEM(items.get(), i, Ref::borrow(reinterpret_cast<PyObject*>(item)).release());
    return check(Py_GenericAlias(reinterpret_cast<PyObject*>(origin), items.get()));
}

// The declared kind of a body field, as an annotation.
Ref annotationOf(const protocol::FieldSpec& f) {
    using protocol::FieldKind;
    auto type = [](PyTypeObject& t) { return Ref::borrow(reinterpret_cast<PyObject*>(&t)); };
    switch (f.kind) {
        case FieldKind::Integer: return type(PyLong_Type);
        case FieldKind::Float: return type(PyFloat_Type);
        case FieldKind::Bool: return type(PyBool_Type);
        case FieldKind::Text: return type(PyUnicode_Type);
        // Evaluates str | None, so the annotation is the union object Python itself makes for that
        // expression.
        case FieldKind::OptionalText: return check(PyNumber_Or(reinterpret_cast<PyObject*>(&PyUnicode_Type), Py_None));
        case FieldKind::FloatTriple: return genericAlias(&PyTuple_Type, &PyFloat_Type, 3);
        case FieldKind::FloatQuad: return genericAlias(&PyTuple_Type, &PyFloat_Type, 4);
        case FieldKind::TextList: return genericAlias(&PyList_Type, &PyUnicode_Type, 1);
        case FieldKind::FloatList: return genericAlias(&PyList_Type, &PyFloat_Type, 1);
        case FieldKind::Enum: return Ref::borrow(enumClass(*f.enumTable));
        case FieldKind::StatusRegister: return type(*robotRegsType);
    }
    // Reached only by a kind without a case above, so a new field kind needs its annotation added
    // there.
    raise(PyExc_SystemError, "field kind without annotation");
}

// inspect.Signature of the constructor: the fields taken by position first,
// then the keyword-only ones, in field order.
Ref buildSignature(const RecordSpec& spec) {
    Ref inspect = check(PyImport_ImportModule("inspect"));
    Ref parameterType = check(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signatureType = check(PyObject_GetAttrString(inspect.get(), "Signature"));
    Ref empty = check(PyObject_GetAttrString(parameterType.get(), "empty"));
    Ref positionalOrKeyword = check(PyObject_GetAttrString(parameterType.get(), "POSITIONAL_OR_KEYWORD"));
    Ref keywordOnly = check(PyObject_GetAttrString(parameterType.get(), "KEYWORD_ONLY"));

    std::vector<bool> byPosition(spec.fields.size(), false);
    // Starts with the positional fields and appends the rest: three fields with positional {2}
    // give the order 2, 0, 1. inspect.Signature rejects a positional parameter after a
    // keyword-only one, so the two groups can't be mixed.
    std::vector<std::size_t> order(spec.positional.begin(), spec.positional.end());
    for (std::size_t i : spec.positional) byPosition[i] = true;
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
        if (!byPosition[i]) order.push_back(i);

    Ref params = check(PyList_New(0));
    for (std::size_t i : order) {
        const Field& f = spec.fields[i];
        // An annotation set on the field wins, then the wire kind; with neither, Parameter.empty
        // marks the parameter as not annotated.
        Ref annotation = f.annotation ? Ref::borrow(f.annotation) : f.wire ? annotationOf(*f.wire) : Ref::borrow(empty.get());
        Ref args = check(PyTuple_Pack(2, f.initName, byPosition[i] ? positionalOrKeyword.get() : keywordOnly.get()));
        // Parameter.empty as the default marks a required parameter, which keeps it distinct from
        // a field whose default is None.
        Ref kwargs = check(Py_BuildValue("{s:O,s:O}", "default", f.byDefault ? f.byDefault : empty.get(), "annotation",
                                         annotation.get()));
        Ref param = check(PyObject_Call(parameterType.get(), args.get(), kwargs.get()));
        check(PyList_Append(params.get(), param.get()));
    }
    return check(PyObject_CallOneArg(signatureType.get(), params.get()));
}

PyObject* signatureGet(PyObject* descr, PyObject* obj, PyObject* type) {
    return guarded([&]() -> PyObject* {
        // Only a class has a constructor to describe; on an object, and on a
        // class that constructs another way, inspect looks further.
        const RecordSpec* spec = nullptr;
        if ((!obj || obj == Py_None) && type && PyType_Check(type)) {
            auto* cls = reinterpret_cast<PyTypeObject*>(type);
            if (cls->tp_init == reinterpret_cast<SignatureDescr*>(descr)->init && cls->tp_new == PyType_GenericNew)
                spec = recordOf(cls);
        }
        if (!spec) raise(PyExc_AttributeError, "__signature__");
        if (!spec->signature) {
            // Building it runs Python code, during which another thread may have built it.
            Ref built = buildSignature(*spec);
            if (!spec->signature) spec->signature = built.release();
        }
        return Ref::borrow(spec->signature).release();
    });
}

PyType_Slot descrSlots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(signatureGet)},
    {Py_tp_doc, const_cast<char*>("The constructor's signature, from the class's fields.")},
    {0, nullptr},
};

PyType_Spec descrSpec = {"TavikClient.Messages._ConstructorSignature", sizeof(SignatureDescr), 0, Py_TPFLAGS_DEFAULT,
                         descrSlots};

}  // namespace

// init must be the function in the type's tp_init slot, or signatureGet will answer with
// AttributeError.
void addSignature(PyTypeObject* type, initproc init) {
    static PyObject* descrType = nullptr;
    // One descriptor type serves every class; it is made on the first call and held from then on.
    if (!descrType) descrType = check(PyType_FromSpec(&descrSpec)).release();
    Ref descr(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(descrType), 0));
    if (!descr) throw PyErrorSet();
    reinterpret_cast<SignatureDescr*>(descr.get())->init = init;
    // The class takes its own reference, so the local one can go at the end of the function.
    check(PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "__signature__", descr.get()));
}

}  // namespace tavik::messages
