// Vantorell for C#: P/Invoke over libvantorell-api (keys, pixels in memory,
// files, reasons) and over the two exports of libvantorell.
//
// The native names are the Windows DLLs' (Vantorell.dll, VantorellApi.dll);
// Vantorell.Net.dll.config maps them to the Linux sonames for Mono.
using System;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Vantorell {

// The library's result codes; 999 is success.
public enum Status {
  Ok = 999,
  Argument = 1,
  Key = 2,
  Source = 3,
  Format = 4,
  TooLarge = 5,
  Memory = 6,
  Destination = 7,
  Cancelled = 8,
  WrongKey = 9, // a checked decryption looks like noise: nothing was written
}

// The format a file call writes; Auto takes it from the destination's name
// (.bmp, .png), and a name without one keeps the source's.
public enum ImageFormat : uint {
  Auto = 0,
  Bmp = 1,
  Png = 2,
}

// How a frame lies in memory: the channel order ORed with the row order. `pixels`
// is the first byte in memory: the bottom row for BottomUp, the top row for TopDown.
[Flags]
public enum Layout : uint {
  Bgr = 0,
  Rgb = 1,
  Bgrx = 2, // 4 bytes a pixel, the fourth left alone
  Rgbx = 3,
  BottomUp = 0,
  TopDown = 0x100,
}

[Flags]
public enum Flags : uint {
  None = 0,
  NoSync = 1, // skip the fsyncs: for callers that do not need durability
  CheckKey = 2, // DecryptFile: write nothing when the result looks like noise (see Options.Check)
  Depth8 = 4, // read a 16-bit PNG reduced to 8 bits (else refused with Format)
  AlphaDrop = 8, // read an image with alpha as its colour only
  AlphaKeep = 16, // cipher the colour, leave the alpha in the clear: it shows the outline
}

// A failed call: the code, this thread's reason from the library, and the
// errno (GetLastError() on Windows) right after the call: the failing system
// call's where there was one, ENOENT for a missing key file or source.
public class VantorellException : Exception {
  public Status Status { get; private set; }
  public string Reason { get; private set; }
  public int Errno { get; private set; }

  public VantorellException(Status status, string reason, int errno)
      : base(string.IsNullOrEmpty(reason) ? Cipher.StatusText(status) : reason) {
    Status = status;
    Reason = reason;
    Errno = errno;
  }
}

// Optional settings of a call; null means the defaults.
public sealed class Options {
  // 0: every core; 1: the one-thread path.
  public uint Threads { get; set; }
  public Flags Flags { get; set; }
  // 0: the format's limit; otherwise a larger image is refused with TooLarge.
  public ulong MaxPixels { get; set; }
  // Called on the calling thread with (done, total): once with 0 before any work,
  // then as work is done, and once with done == total. An exception from it
  // stops the call as cancelling does and is rethrown when the call returns.
  public Action<ulong, ulong> Progress { get; set; }
  // A cancelled call throws OperationCanceledException. A file call leaves the
  // destination as it was. Pixels can be cancelled only before the buffer is
  // first written (at done == 0), and are then untouched; later, the call runs
  // to the end, so a buffer is never left half encrypted.
  public CancellationToken Cancellation { get; set; }
  // DecryptFile: a result that looks like noise (the likeliest cause is the
  // wrong key) is not written, and Status.WrongKey is thrown. A picture that
  // is noise by nature needs false.
  public bool Check { get; set; } = true;
  // The destination's format; Auto: by its name.
  public ImageFormat To { get; set; }
}

// A key: the seed and the three chaining bytes (red, green, blue) of a key file.
// Laid out as vantorell_key, so it is passed to the library as it is.
[StructLayout(LayoutKind.Sequential)]
public sealed class Key {
  uint seed;
  byte red, green, blue;

  Key() {}

  // Parses a key file's line ("9e3779b9:0a1b2c", an optional LF or CRLF).
  public static Key Parse(string text) {
    if (text == null)
      throw new ArgumentNullException("text");
    byte[] utf8 = Native.Strict.GetBytes(text);
    var key = new Key();
    Native.Check(Native.vantorell_key_parse(utf8, (UIntPtr)utf8.Length, key));
    return key;
  }

  // Reads the key file at `path`, or at the default location when it is null.
  public static Key Load(string path = null) {
    var key = new Key();
    int status = Native.vantorell_key_load(Native.Utf8(path), key);
    Native.Check(status, Marshal.GetLastWin32Error());
    return key;
  }

  // A fresh key from the operating system's random source.
  public static Key Generate() {
    var key = new Key();
    int status = Native.vantorell_key_generate(key);
    Native.Check(status, Marshal.GetLastWin32Error());
    return key;
  }

  // Writes a new key file at `path`, readable by its owner only; an existing
  // file is never replaced.
  public void Save(string path) {
    if (path == null)
      throw new ArgumentNullException("path");
    int status = Native.vantorell_key_save(this, Native.Utf8(path));
    Native.Check(status, Marshal.GetLastWin32Error());
  }

  // The key file's line, 15 lowercase characters without a newline.
  public string Format() {
    var text = new byte[16];
    Native.Check(Native.vantorell_key_format(this, text));
    return Encoding.ASCII.GetString(text, 0, 15);
  }

  // Never shows the secret.
  public override string ToString() { return "Vantorell.Key"; }
}

public static class Cipher {
  public static string Version {
    get { return Native.FromUtf8(Native.vantorell_version()); }
  }

  public static string StatusText(Status status) {
    return Native.FromUtf8(Native.vantorell_status_text((int)status));
  }

  // Encrypts a frame in place: `height` rows `stride` bytes apart from
  // pixels[0]. Bytes between rows are as they were once the call returns; while
  // it runs they may hold pixels, so no other thread should read the frame.
  public static void EncryptPixels(Key key, byte[] pixels, int width, int height, int stride,
                                   Layout layout, Options options = null) {
    Pixels(true, key, pixels, width, height, stride, layout, options);
  }

  public static void DecryptPixels(Key key, byte[] pixels, int width, int height, int stride,
                                   Layout layout, Options options = null) {
    Pixels(false, key, pixels, width, height, stride, layout, options);
  }

  // The same over memory the caller holds (a locked bitmap, a camera buffer).
  public static void EncryptPixels(Key key, IntPtr pixels, uint width, uint height, long stride,
                                   Layout layout, Options options = null) {
    Pixels(true, key, pixels, width, height, stride, layout, options);
  }

  public static void DecryptPixels(Key key, IntPtr pixels, uint width, uint height, long stride,
                                   Layout layout, Options options = null) {
    Pixels(false, key, pixels, width, height, stride, layout, options);
  }

  // Encrypts the image at `source` (BMP, PNG or JPEG, told by its bytes) into
  // `destination`, replaced atomically: BMP or PNG as its name or Options.To
  // says. A null key means the key file.
  public static void EncryptFile(string source, string destination, Key key = null,
                                 Options options = null) {
    File(true, source, destination, key, options);
  }

  public static void DecryptFile(string source, string destination, Key key = null,
                                 Options options = null) {
    File(false, source, destination, key, options);
  }

  static void Pixels(bool encrypt, Key key, byte[] pixels, int width, int height, int stride,
                     Layout layout, Options options) {
    Pinned(pixels, width, height, stride, layout, address =>
        Pixels(encrypt, key, address, (uint)width, (uint)height, stride, layout, options));
  }

  // Runs `work` on the array's address once the frame is known to fit in it.
  internal static void Pinned(byte[] pixels, int width, int height, int stride, Layout layout,
                              Action<IntPtr> work) {
    if (pixels == null)
      throw new ArgumentNullException("pixels");
    if (width <= 0 || height <= 0 || stride < 0)
      throw new ArgumentException("width and height must be positive, stride not negative");
    long bytesPerPixel = ((uint)layout & 2) != 0 ? 4 : 3;
    if ((long)(height - 1) * stride + width * bytesPerPixel > pixels.LongLength)
      throw new ArgumentException("the frame does not fit in the array", "pixels");
    GCHandle pin = GCHandle.Alloc(pixels, GCHandleType.Pinned);
    try {
      work(pin.AddrOfPinnedObject());
    } finally {
      pin.Free();
    }
  }

  static void Pixels(bool encrypt, Key key, IntPtr pixels, uint width, uint height, long stride,
                     Layout layout, Options options) {
    if (key == null)
      throw new ArgumentNullException("key");
    using (var call = new Call(options)) {
      int status = encrypt ? Native.vantorell_encrypt_pixels(key, pixels, width, height,
                                                             (IntPtr)stride, (uint)layout,
                                                             ref call.Settings)
                           : Native.vantorell_decrypt_pixels(key, pixels, width, height,
                                                             (IntPtr)stride, (uint)layout,
                                                             ref call.Settings);
      if (call.ThrewAfterStart(status)) {
        var undo = call.Undo();
        if (encrypt)
          Native.vantorell_decrypt_pixels(key, pixels, width, height, (IntPtr)stride, (uint)layout,
                                          ref undo);
        else
          Native.vantorell_encrypt_pixels(key, pixels, width, height, (IntPtr)stride, (uint)layout,
                                          ref undo);
      }
      call.Finish(status);
    }
  }

  static void File(bool encrypt, string source, string destination, Key key, Options options) {
    if (source == null)
      throw new ArgumentNullException("source");
    if (destination == null)
      throw new ArgumentNullException("destination");
    byte[] from = Native.Utf8(source), to = Native.Utf8(destination);
    using (var call = new Call(options)) {
      if (!encrypt && (options == null || options.Check))
        call.Settings.flags |= (uint)Flags.CheckKey;
      call.Finish(encrypt ? Native.vantorell_encrypt_file(key, from, to, ref call.Settings)
                          : Native.vantorell_decrypt_file(key, from, to, ref call.Settings));
    }
  }

  // One call's native options. A managed exception from the progress handler
  // cancels the call and is rethrown here: none may cross the library's frames.
  internal sealed class Call : IDisposable {
    public Native.Options Settings;
    readonly Options options;
    readonly Native.Progress progress;
    Exception thrown;

    public Call(Options options) {
      this.options = options;
      Settings.size = (uint)Marshal.SizeOf(typeof(Native.Options));
      if (options == null)
        return;
      Settings.threads = options.Threads;
      Settings.flags = (uint)options.Flags;
      Settings.max_pixels = options.MaxPixels;
      Settings.format = (uint)options.To;
      if (options.Progress != null || options.Cancellation.CanBeCanceled) {
        progress = OnProgress;
        Settings.progress = Marshal.GetFunctionPointerForDelegate(progress);
      }
    }

    int OnProgress(IntPtr context, ulong done, ulong total) {
      try {
        if (options.Progress != null)
          options.Progress(done, total);
        return options.Cancellation.IsCancellationRequested ? 1 : 0;
      } catch (Exception e) {
        thrown = e;
        return 1;
      }
    }

    // A handler that threw after the first report could not stop a pixel
    // call, which then ran to the end: the caller puts the pixels back with
    // the inverse (run with Undo's settings), so that a thrown exception means
    // the frame is as it was.
    public bool ThrewAfterStart(int status) {
      return thrown != null && status == (int)Status.Ok;
    }

    public Native.Options Undo() {
      return new Native.Options { size = Settings.size, threads = Settings.threads };
    }

    public void Finish(int status) {
      int errno = Marshal.GetLastWin32Error(); // meaningful only after a failure
      if (thrown != null)
        ExceptionDispatchInfo.Capture(thrown).Throw();
      if (status == (int)Status.Cancelled)
        throw new OperationCanceledException(options.Cancellation);
      Native.Check(status, errno);
    }

    public void Dispose() { GC.KeepAlive(progress); }
  }
}

// The cipher for one picture size under one key, made once (4 bytes a pixel)
// and run on many frames: the frames come out as Cipher.EncryptPixels gives
// them. Any number of threads may run one plan at once, each on its own frame.
public sealed class Plan : IDisposable {
  IntPtr handle;

  public int Width { get; private set; }
  public int Height { get; private set; }

  // Options: the threads that make the plan (0: every core) and MaxPixels.
  public Plan(Key key, int width, int height, Options options = null) {
    if (key == null)
      throw new ArgumentNullException("key");
    if (width <= 0 || height <= 0)
      throw new ArgumentException("width and height must be positive");
    using (var call = new Cipher.Call(options))
      call.Finish(Native.vantorell_plan_create(key, (uint)width, (uint)height, ref call.Settings,
                                               out handle));
    Width = width;
    Height = height;
  }

  public void Encrypt(byte[] pixels, int stride, Layout layout, Options options = null) {
    Cipher.Pinned(pixels, Width, Height, stride, layout,
                  address => Run(true, address, stride, layout, options));
  }

  public void Decrypt(byte[] pixels, int stride, Layout layout, Options options = null) {
    Cipher.Pinned(pixels, Width, Height, stride, layout,
                  address => Run(false, address, stride, layout, options));
  }

  // The same over memory the caller holds.
  public void Encrypt(IntPtr pixels, long stride, Layout layout, Options options = null) {
    Run(true, pixels, stride, layout, options);
  }

  public void Decrypt(IntPtr pixels, long stride, Layout layout, Options options = null) {
    Run(false, pixels, stride, layout, options);
  }

  void Run(bool encrypt, IntPtr pixels, long stride, Layout layout, Options options) {
    if (handle == IntPtr.Zero)
      throw new ObjectDisposedException("Plan");
    using (var call = new Cipher.Call(options)) {
      int status = encrypt ? Native.vantorell_plan_encrypt_pixels(handle, pixels, (IntPtr)stride,
                                                                  (uint)layout, ref call.Settings)
                           : Native.vantorell_plan_decrypt_pixels(handle, pixels, (IntPtr)stride,
                                                                  (uint)layout, ref call.Settings);
      if (call.ThrewAfterStart(status)) {
        var undo = call.Undo();
        if (encrypt)
          Native.vantorell_plan_decrypt_pixels(handle, pixels, (IntPtr)stride, (uint)layout,
                                               ref undo);
        else
          Native.vantorell_plan_encrypt_pixels(handle, pixels, (IntPtr)stride, (uint)layout,
                                               ref undo);
      }
      call.Finish(status);
    }
    GC.KeepAlive(this); // the plan may not be finalized while a call runs on it
  }

  public void Dispose() {
    Release();
    GC.SuppressFinalize(this);
  }

  ~Plan() { Release(); }

  void Release() {
    Native.vantorell_plan_free(handle);
    handle = IntPtr.Zero;
  }
}

// The two exports of libvantorell, as they have always been: zero-terminated
// UTF-16 paths (char16_t on Linux, wchar_t on Windows), the key from the key file.
// They return a Status code; read Marshal.GetLastWin32Error() only when it is
// not Status.Ok, since a success leaves errno as it was.
public static class Exports {
  [DllImport("Vantorell", CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode,
             SetLastError = true)]
  public static extern int BMPEncrypt([MarshalAs(UnmanagedType.LPWStr)] string source,
                                      [MarshalAs(UnmanagedType.LPWStr)] string destination);

  [DllImport("Vantorell", CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Unicode,
             SetLastError = true)]
  public static extern int BMPDecrypt([MarshalAs(UnmanagedType.LPWStr)] string source,
                                      [MarshalAs(UnmanagedType.LPWStr)] string destination);
}

static class Native {
  const string Api = "VantorellApi";

  // Paths and key text go to the library as UTF-8; a lone surrogate is an error
  // here rather than a silently different name.
  public static readonly UTF8Encoding Strict = new UTF8Encoding(false, true);

  [StructLayout(LayoutKind.Sequential)]
  public struct Options {
    public uint size;
    public uint threads;
    public uint flags;
    public IntPtr progress;
    public IntPtr context;
    public ulong max_pixels;
    public uint format;
  }

  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate int Progress(IntPtr context, ulong done, ulong total);

  [DllImport(Api, CallingConvention = CallingConvention.Cdecl)]
  public static extern int vantorell_key_parse(byte[] text, UIntPtr length, [Out] Key key);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl)]
  public static extern int vantorell_key_format(Key key, [Out] byte[] text);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
  public static extern int vantorell_key_load(byte[] path, [Out] Key key);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
  public static extern int vantorell_key_generate([Out] Key key);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
  public static extern int vantorell_key_save(Key key, byte[] path);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
  public static extern int vantorell_encrypt_pixels(Key key, IntPtr pixels, uint width, uint height,
                                                    IntPtr stride, uint layout,
                                                    ref Options options);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
  public static extern int vantorell_decrypt_pixels(Key key, IntPtr pixels, uint width, uint height,
                                                    IntPtr stride, uint layout,
                                                    ref Options options);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
  public static extern int vantorell_encrypt_file(Key key, byte[] source, byte[] destination,
                                                  ref Options options);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
  public static extern int vantorell_decrypt_file(Key key, byte[] source, byte[] destination,
                                                  ref Options options);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
  public static extern int vantorell_plan_create(Key key, uint width, uint height,
                                                 ref Options options, out IntPtr plan);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
  public static extern int vantorell_plan_encrypt_pixels(IntPtr plan, IntPtr pixels, IntPtr stride,
                                                         uint layout, ref Options options);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl, SetLastError = true)]
  public static extern int vantorell_plan_decrypt_pixels(IntPtr plan, IntPtr pixels, IntPtr stride,
                                                         uint layout, ref Options options);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl)]
  public static extern void vantorell_plan_free(IntPtr plan);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl)]
  public static extern IntPtr vantorell_status_text(int status);
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl)]
  public static extern IntPtr vantorell_last_error();
  [DllImport(Api, CallingConvention = CallingConvention.Cdecl)]
  public static extern IntPtr vantorell_version();

  // For the calls that make no system call.
  public static void Check(int status) { Check(status, 0); }

  // The reason belongs to this thread's last call, so it is read at once.
  public static void Check(int status, int errno) {
    if (status != (int)Status.Ok)
      throw new VantorellException((Status)status, FromUtf8(vantorell_last_error()), errno);
  }

  // Zero-terminated UTF-8, or null for null.
  public static byte[] Utf8(string text) {
    if (text == null)
      return null;
    var bytes = new byte[Strict.GetByteCount(text) + 1];
    Strict.GetBytes(text, 0, text.Length, bytes, 0);
    return bytes;
  }

  public static string FromUtf8(IntPtr text) {
    if (text == IntPtr.Zero)
      return null;
    int length = 0;
    while (Marshal.ReadByte(text, length) != 0)
      ++length;
    var bytes = new byte[length];
    Marshal.Copy(text, bytes, 0, length);
    return Encoding.UTF8.GetString(bytes);
  }
}

}
