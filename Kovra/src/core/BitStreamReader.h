// Reader of bit fields (up to 32 bits, big- or little-endian, signed or not) and IEEE-754 values
// from a byte range in memory, behind the read/write bit-stream interface IBitstream.
#pragma once

#include <boost/range/iterator_range.hpp>

enum Error_t {
    E_NONE = 0,
    E_END_OF_DATA = 1,
    E_INVALID_ALIGNMENT = 2,
    E_READ_FAILED = 3,
    E_WRITE_FAILED = 4,
};

// A bit stream that may be read, written and refilled. Never destroyed through this interface.
class IBitstream {
public:
    virtual unsigned int nextbits(int n) = 0;
    virtual int snextbits(int n) = 0;
    virtual unsigned int getbits(int n) = 0;
    virtual int sgetbits(int n) = 0;
    virtual float nextfloat() = 0;
    virtual float getfloat() = 0;
    virtual double nextdouble() = 0;
    virtual double getdouble() = 0;
    virtual long double nextldouble() = 0;
    virtual long double getldouble() = 0;
    virtual void putbits(unsigned int value, int n) = 0;
    virtual void putfloat(float value) = 0;
    virtual void putdouble(double value) = 0;
    virtual void putldouble(long double value) = 0;
    virtual unsigned int little_nextbits(int n) = 0;
    virtual int little_snextbits(int n) = 0;
    virtual unsigned int little_getbits(int n) = 0;
    virtual int little_sgetbits(int n) = 0;
    virtual float little_nextfloat() = 0;
    virtual float little_getfloat() = 0;
    virtual double little_nextdouble() = 0;
    virtual double little_getdouble() = 0;
    virtual long double little_nextldouble() = 0;
    virtual long double little_getldouble() = 0;
    virtual void little_putbits(unsigned int value, int n) = 0;
    virtual void little_putfloat(float value) = 0;
    virtual void little_putdouble(double value) = 0;
    virtual void little_putldouble(long double value) = 0;
    virtual void skipbits(int n) = 0;
    virtual int align(int n) = 0;
    virtual int next(int n, int big, int sign, int alignment) = 0;
    virtual int nextcode(unsigned int code, int n, int step) = 0;
    virtual unsigned int getpos() = 0;

protected:
    ~IBitstream() = default;
};

namespace Zelm {
namespace Utility {

// Reads device data: every width and position is checked, so that no input makes it read outside
// the range or shift by more than a field holds. Peeks never move the reader.
class BitStreamReader : public IBitstream {
public:
    // Thrown by value; not derived from std::exception.
    class Error {
    public:
        explicit Error(Error_t code) : m_code(code) {}
        Error_t code() const { return m_code; }

    private:
        Error_t m_code;
    };
    class EndOfData : public Error {
    public:
        EndOfData() : Error(E_END_OF_DATA) {}
    };
    class InvalidAlignment : public Error {
    public:
        InvalidAlignment() : Error(E_INVALID_ALIGNMENT) {}
    };
    class WriteFailed : public Error {
    public:
        WriteFailed() : Error(E_WRITE_FAILED) {}
    };

    // Ranges of 2^28 bytes or more (whose size in bits does not fit the positions) throw
    // Error(E_READ_FAILED).
    explicit BitStreamReader(boost::iterator_range<char const*> const& range);
    ~BitStreamReader() {}

    static char const* err2msg(Error_t error);
    // There is nothing to refill from: throws EndOfData.
    void fill_buf();

    // Field widths run from 0 to 32; others throw Error(E_READ_FAILED).
    unsigned int nextbits(int n) override;
    int snextbits(int n) override;
    unsigned int getbits(int n) override;
    int sgetbits(int n) override;
    float nextfloat() override;
    float getfloat() override;
    double nextdouble() override;
    double getdouble() override;
    long double nextldouble() override;
    long double getldouble() override;
    void putbits(unsigned int value, int n) override;
    void putfloat(float value) override;
    void putdouble(double value) override;
    void putldouble(long double value) override;
    unsigned int little_nextbits(int n) override;
    int little_snextbits(int n) override;
    unsigned int little_getbits(int n) override;
    int little_sgetbits(int n) override;
    float little_nextfloat() override;
    float little_getfloat() override;
    double little_nextdouble() override;
    double little_getdouble() override;
    long double little_nextldouble() override;
    long double little_getldouble() override;
    void little_putbits(unsigned int value, int n) override;
    void little_putfloat(float value) override;
    void little_putdouble(double value) override;
    void little_putldouble(long double value) override;
    // Negative counts throw Error(E_READ_FAILED); running past the end leaves the position at the
    // end, the consumed count unchanged, and throws EndOfData.
    void skipbits(int n) override;
    // n must be a positive multiple of 8, else InvalidAlignment before anything moves.
    int align(int n) override;
    int next(int n, int big, int sign, int alignment) override;
    int nextcode(unsigned int code, int n, int step) override;
    unsigned int getpos() override;

    // The bit position of the next bit, counted from the most significant bit of the first byte.
    int position() const { return m_position; }

private:
    unsigned int peekAt(int position, int n);
    unsigned int littlePeekAt(int position, int n);
    void advance(int n);
    void requireBits(int n);

    char const* m_data;
    int m_size;
    int m_position;
    unsigned int m_consumed;
};

} // namespace Utility
} // namespace Zelm
