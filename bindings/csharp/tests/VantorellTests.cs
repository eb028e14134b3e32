// The C# wrapper under Mono: the two exports and libvantorell-api, with
// Japanese file names, the reasons and errno after failures, and threads.
// Usage: VantorellTests.exe FIXTURES WORKDIR VERSION [exports|api]...
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Vantorell;

static class Tests {
  const int ENOENT = 2, ENOTDIR = 20;

  static string fixtures, work, version;
  static int passed, failed;

  static int Main(string[] args) {
    fixtures = args[0];
    work = args[1];
    version = args[2];
    var groups = args.Length > 3 ? args.Skip(3).ToArray() : new[] { "exports", "api" };
    var tests = new[] {
      new { Group = "exports", Name = "round trips", Run = (Action)ExportRoundTrips },
      new { Group = "exports", Name = "errors", Run = (Action)ExportErrors },
      new { Group = "api", Name = "version and texts", Run = (Action)VersionTests },
      new { Group = "api", Name = "keys", Run = (Action)KeyTests },
      new { Group = "api", Name = "known answer", Run = (Action)KnownAnswerTests },
      new { Group = "api", Name = "routes", Run = (Action)RouteTests },
      new { Group = "api", Name = "formats", Run = (Action)FormatTests },
      new { Group = "api", Name = "errors", Run = (Action)ErrorTests },
      new { Group = "api", Name = "progress", Run = (Action)ProgressTests },
      new { Group = "api", Name = "threads", Run = (Action)ThreadTests },
      new { Group = "api", Name = "plans", Run = (Action)PlanTests },
    };
    foreach (var test in tests.Where(t => groups.Contains(t.Group))) {
      try {
        test.Run();
      } catch (Exception e) {
        Fail(test.Group + " " + test.Name + ": " + e);
      }
    }
    Console.WriteLine("csharp: {0} passed, {1} failed", passed, failed);
    return failed == 0 ? 0 : 1;
  }

  static void Check(bool ok, string what) {
    if (ok)
      Interlocked.Increment(ref passed);
    else
      Fail(what);
  }

  static void Fail(string what) {
    Interlocked.Increment(ref failed);
    Console.WriteLine("FAIL: " + what);
  }

  static string Hex(byte[] bytes) { return BitConverter.ToString(bytes).Replace("-", ""); }

  static byte[] FromHex(string hex) {
    return Enumerable.Range(0, hex.Length / 2)
        .Select(i => Convert.ToByte(hex.Substring(2 * i, 2), 16))
        .ToArray();
  }

  // A 24-bit BMP of `rgb`, rows top to bottom without padding.
  static byte[] Bmp(int width, int height, byte[] rgb) {
    int stride = (3 * width + 3) & ~3, size = 54 + stride * height;
    var file = new byte[size];
    var header = new BinaryWriter(new MemoryStream(file));
    header.Write((byte)'B');
    header.Write((byte)'M');
    header.Write(size);
    header.Write(0);
    header.Write(54);
    header.Write(40);
    header.Write(width);
    header.Write(height);
    header.Write((short)1);
    header.Write((short)24);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c)
          file[54 + (height - 1 - y) * stride + 3 * x + c] = rgb[(y * width + x) * 3 + 2 - c];
    return file;
  }

  static byte[] Random(int seed, int length) {
    var bytes = new byte[length];
    new Random(seed).NextBytes(bytes);
    return bytes;
  }

  static string Folder(string name) {
    string path = Path.Combine(work, name);
    Directory.CreateDirectory(path);
    return path;
  }

  // Key files must not be readable by group or others: the runner sets umask 077.
  static string WriteKey(string folder, string line) {
    string path = Path.Combine(folder, "key");
    File.WriteAllText(path, line + "\n");
    return path;
  }

  // A 2 x 2 frame worked by hand (tests/vectors/four-pixels.hex): seed 9, chain
  // 102030, rows top to bottom in red, green, blue.
  const string KnownKey = "00000009:102030";
  static readonly byte[] KnownPlain = FromHex("112233445566778899aabbcc");
  static readonly byte[] KnownCipher = FromHex("e32c63e00af2bf851d92f562");

  static void ExportRoundTrips() {
    string folder = Folder("exports");
    Environment.SetEnvironmentVariable("VANTORELL_KEY_FILE", WriteKey(folder, KnownKey));

    // The known answer and a random frame, both under Japanese names.
    var frames = new[] {
      new { Name = "日本語.bmp", Width = 2, Height = 2, Plain = KnownPlain, Cipher = KnownCipher },
      new { Name = "日本語の画像.bmp", Width = 37, Height = 23, Plain = Random(1, 37 * 23 * 3),
            Cipher = (byte[])null },
    };
    foreach (var frame in frames) {
      string source = Path.Combine(folder, frame.Name);
      string encrypted = source + ".enc", decrypted = source + ".dec";
      byte[] plain = Bmp(frame.Width, frame.Height, frame.Plain);
      File.WriteAllBytes(source, plain);
      Check(Exports.BMPEncrypt(source, encrypted) == (int)Status.Ok, "BMPEncrypt " + frame.Name);
      byte[] cipher = File.ReadAllBytes(encrypted);
      if (frame.Cipher != null)
        Check(Hex(cipher) == Hex(Bmp(frame.Width, frame.Height, frame.Cipher)),
              "BMPEncrypt " + frame.Name + " gives the worked answer");
      else
        Check(Hex(cipher.Skip(54).ToArray()) != Hex(plain.Skip(54).ToArray()),
              "BMPEncrypt " + frame.Name + " changes the pixels");
      Check(Exports.BMPDecrypt(encrypted, decrypted) == (int)Status.Ok, "BMPDecrypt " + frame.Name);
      Check(Hex(File.ReadAllBytes(decrypted)) == Hex(plain), "round trip of " + frame.Name);
    }
  }

  // Codes and errno after failures. errno is read only after a failure, and
  // each case first leaves ENOTDIR behind, so that ENOENT is the call's own.
  static void ExportErrors() {
    string folder = Folder("exports-errors");
    string keyFile = WriteKey(folder, KnownKey);
    string source = Path.Combine(folder, "日本語.bmp");
    File.WriteAllBytes(source, Bmp(2, 2, KnownPlain));
    string notFolder = Path.Combine(source, "out.bmp");
    var cases = new[] {
      new { What = "a lone surrogate", Source = Path.Combine(folder, "\ud800.bmp"),
            Destination = Path.Combine(folder, "out.bmp"), Key = keyFile, Code = Status.Argument,
            Errno = 0 },
      new { What = "a missing source", Source = Path.Combine(folder, "無い.bmp"),
            Destination = Path.Combine(folder, "out.bmp"), Key = keyFile, Code = Status.Source,
            Errno = ENOENT },
      new { What = "a truncated source",
            Source = Path.Combine(fixtures, "malformed/truncated-rows.bmp"),
            Destination = Path.Combine(folder, "out.bmp"), Key = keyFile, Code = Status.Format,
            Errno = 0 },
      new { What = "a missing key file", Source = source,
            Destination = Path.Combine(folder, "out.bmp"), Key = Path.Combine(folder, "無い鍵"),
            Code = Status.Key, Errno = ENOENT },
    };
    foreach (var c in cases) {
      Check(Exports.BMPEncrypt(source, notFolder) == (int)Status.Destination &&
                Marshal.GetLastWin32Error() == ENOTDIR,
            "a destination below a file gives ENOTDIR");
      Environment.SetEnvironmentVariable("VANTORELL_KEY_FILE", c.Key);
      int code = Exports.BMPEncrypt(c.Source, c.Destination);
      int errno = Marshal.GetLastWin32Error();
      Environment.SetEnvironmentVariable("VANTORELL_KEY_FILE", keyFile);
      Check(code == (int)c.Code, c.What + ": code " + code + ", expected " + (int)c.Code);
      if (c.Errno != 0)
        Check(errno == c.Errno, c.What + ": errno " + errno + ", expected " + c.Errno);
    }
  }

  static void VersionTests() {
    Check(Cipher.Version == version, "version " + Cipher.Version + ", expected " + version);
    var texts = ((Status[])Enum.GetValues(typeof(Status))).Select(Cipher.StatusText).ToList();
    Check(texts.All(t => !string.IsNullOrEmpty(t)) && texts.Distinct().Count() == texts.Count,
          "each code has its own text");
  }

  static void KeyTests() {
    Check(Key.Parse(KnownKey + "\r\n").Format() == KnownKey, "parse and format with CRLF");
    string line = Key.Generate().Format();
    Check(line.Length == 15 && line[8] == ':' && line.Substring(0, 8) != "00000000" &&
              line.Where((ch, i) => i != 8).All(ch => "0123456789abcdef".IndexOf(ch) >= 0),
          "a generated key's line: " + line);
    Check(Key.Generate().Format() != line, "two generated keys differ");
    Check(Key.Load(WriteKey(Folder("load"), line)).Format() == line, "load");
    string saved = Path.Combine(Folder("save"), "鍵");
    Key.Parse(KnownKey).Save(saved);
    Check(File.ReadAllText(saved).TrimEnd('\n') == KnownKey && Key.Load(saved).Format() == KnownKey,
          "save writes the key file's line");
    Check(!Key.Parse(KnownKey).ToString().Contains("102030"), "ToString hides the key");
  }

  // The worked 2 x 2 frame in memory, in every layout, with 2 padding bytes a
  // row and the fourth byte of 4-byte pixels left as they were.
  static void KnownAnswerTests() {
    Key key = Key.Parse(KnownKey);
    foreach (Layout order in new[] { Layout.Bgr, Layout.Rgb, Layout.Bgrx, Layout.Rgbx })
      foreach (Layout rows in new[] { Layout.BottomUp, Layout.TopDown }) {
        Layout layout = order | rows;
        int stride = 2 * BytesPerPixel(layout) + 2;
        byte[] plain = Frame(KnownPlain, layout), cipher = Frame(KnownCipher, layout);
        byte[] pixels = (byte[])plain.Clone();
        Cipher.EncryptPixels(key, pixels, 2, 2, stride, layout);
        Check(Hex(pixels) == Hex(cipher),
              layout + ": " + Hex(pixels) + ", expected " + Hex(cipher));
        Cipher.DecryptPixels(key, pixels, 2, 2, stride, layout);
        Check(Hex(pixels) == Hex(plain), layout + ": round trip");
      }
  }

  // A plan gives the pixel call's bytes in every layout, on the worked frame
  // and on a larger one, and refuses a frame that does not fit.
  static void PlanTests() {
    Key key = Key.Parse(KnownKey);
    using (var plan = new Plan(key, 2, 2))
      foreach (Layout order in new[] { Layout.Bgr, Layout.Rgb, Layout.Bgrx, Layout.Rgbx })
        foreach (Layout rows in new[] { Layout.BottomUp, Layout.TopDown }) {
          Layout layout = order | rows;
          int stride = 2 * BytesPerPixel(layout) + 2;
          byte[] plain = Frame(KnownPlain, layout), pixels = (byte[])plain.Clone();
          plan.Encrypt(pixels, stride, layout);
          Check(Hex(pixels) == Hex(Frame(KnownCipher, layout)), "plan " + layout);
          plan.Decrypt(pixels, stride, layout);
          Check(Hex(pixels) == Hex(plain), "plan " + layout + ": round trip");
        }
    const int width = 301, height = 203;
    var random = new Random(7);
    byte[] frame = new byte[width * height * 4];
    random.NextBytes(frame);
    byte[] byCall = (byte[])frame.Clone(), byPlan = (byte[])frame.Clone();
    Cipher.EncryptPixels(key, byCall, width, height, width * 4, Layout.Bgrx);
    using (var plan = new Plan(key, width, height, new Options { Threads = 3 })) {
      plan.Encrypt(byPlan, width * 4, Layout.Bgrx);
      Check(Hex(byPlan) == Hex(byCall), "plan on 301 x 203 BGRX");
      Check(Throws<ArgumentException>(() => plan.Encrypt(new byte[10], width * 4, Layout.Bgrx)),
            "plan: a short array");
      Check(Throws<VantorellException>(() => plan.Encrypt(byPlan, width * 3, Layout.Bgrx)),
            "plan: a short stride");
    }
  }

  static int BytesPerPixel(Layout layout) { return ((uint)layout & 2) != 0 ? 4 : 3; }

  // 2 x 2 pixels (red, green, blue, top row first) laid out as `layout` says;
  // every other byte is 0xee.
  static byte[] Frame(byte[] rgb, Layout layout) {
    int size = BytesPerPixel(layout), stride = 2 * size + 2;
    var frame = Enumerable.Repeat((byte)0xee, 2 * stride).ToArray();
    bool bgr = ((uint)layout & 1) == 0, bottomUp = (layout & Layout.TopDown) == 0;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x)
        for (int c = 0; c < 3; ++c)
          frame[(bottomUp ? 1 - y : y) * stride + size * x + (bgr ? 2 - c : c)] =
              rgb[(2 * y + x) * 3 + c];
    return frame;
  }

  // The file route, the exports and the memory route give the same bytes.
  static void RouteTests() {
    string folder = Folder("route");
    const int width = 41, height = 29, stride = 124;
    Key key = Key.Generate();
    Environment.SetEnvironmentVariable("VANTORELL_KEY_FILE", WriteKey(folder, key.Format()));
    string source = Path.Combine(folder, "日本語.bmp");
    byte[] plain = Bmp(width, height, Random(2, width * height * 3));
    File.WriteAllBytes(source, plain);

    Cipher.EncryptFile(source, source + ".api", key);
    byte[] cipher = File.ReadAllBytes(source + ".api");
    Check(Exports.BMPEncrypt(source, source + ".exports") == (int)Status.Ok &&
              Hex(File.ReadAllBytes(source + ".exports")) == Hex(cipher),
          "BMPEncrypt equals vantorell_encrypt_file");
    Cipher.EncryptFile(source, source + ".keyfile", null, new Options { Flags = Flags.NoSync });
    Check(Hex(File.ReadAllBytes(source + ".keyfile")) == Hex(cipher), "a null key is the key file");

    byte[] pixels = plain.Skip(54).ToArray();
    Cipher.EncryptPixels(key, pixels, width, height, stride, Layout.Bgr | Layout.BottomUp);
    Check(Hex(pixels) == Hex(cipher.Skip(54).ToArray()), "the pixel array equals the file route");

    // Random pixels are noise by nature: the key check would refuse them.
    Cipher.DecryptFile(source + ".api", source + ".dec", key, new Options { Check = false });
    Check(Hex(File.ReadAllBytes(source + ".dec")) == Hex(plain), "file round trip");
  }

  // A smooth picture, as a photo is: the key check can tell it from noise.
  static byte[] Smooth(int width, int height) {
    var rgb = new byte[width * height * 3];
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        rgb[(y * width + x) * 3] = (byte)(x * 255 / (width - 1));
        rgb[(y * width + x) * 3 + 1] = (byte)(y * 255 / (height - 1));
        rgb[(y * width + x) * 3 + 2] = (byte)((x + y) % 7 * 30);
      }
    return rgb;
  }

  // The destination's name chooses the format, the pixels decrypt exactly
  // whatever the route, and a wrong key writes nothing.
  static void FormatTests() {
    string folder = Folder("formats");
    const int width = 96, height = 72;
    Key key = Key.Generate();
    string plain = Path.Combine(folder, "plain.bmp");
    byte[] bmp = Bmp(width, height, Smooth(width, height));
    File.WriteAllBytes(plain, bmp);
    Func<string, string> at = name => Path.Combine(folder, name);
    Cipher.EncryptFile(plain, at("e.png"), key);
    Cipher.EncryptFile(plain, at("e.bmp"), key);
    Check(File.ReadAllBytes(at("e.png")).Take(4).SequenceEqual(new byte[] { 0x89, 0x50, 0x4e, 0x47 }),
          ".png writes PNG from a BMP");
    Cipher.DecryptFile(at("e.png"), at("d.bmp"), key);
    Check(Hex(File.ReadAllBytes(at("d.bmp")).Skip(54).ToArray()) == Hex(bmp.Skip(54).ToArray()),
          "PNG to BMP decrypts to the picture");
    Cipher.DecryptFile(at("e.bmp"), at("d.png"), key);
    Cipher.EncryptFile(at("d.png"), at("again"), key, new Options { To = ImageFormat.Bmp });
    Check(Hex(File.ReadAllBytes(at("again")).Skip(54).ToArray()) ==
              Hex(File.ReadAllBytes(at("e.bmp")).Skip(54).ToArray()),
          "BMP to PNG and back gives the same cipher pixels");
    Key other = Key.Generate();
    VantorellException wrong = Failure(() => Cipher.DecryptFile(at("e.bmp"), at("w.bmp"), other));
    Check(wrong != null && wrong.Status == Status.WrongKey && !File.Exists(at("w.bmp")),
          "a wrong key throws WrongKey and writes nothing");
    Cipher.DecryptFile(at("e.bmp"), at("w.bmp"), other, new Options { Check = false });
    Check(File.Exists(at("w.bmp")), "Check = false writes the noise");
    VantorellException jpeg = Failure(() => Cipher.EncryptFile(plain, at("x.jpg"), key));
    Check(jpeg != null && jpeg.Status == Status.Format &&
              jpeg.Reason.EndsWith("a JPEG would lose the pixels the cipher needs: name a .png " +
                                   "or .bmp destination") && !File.Exists(at("x.jpg")),
          "a JPEG destination is refused");
  }

  static VantorellException Failure(Action call) {
    try {
      call();
    } catch (VantorellException e) {
      return e;
    }
    return null;
  }

  // Each failure gives its code, its reason and, after a system call, errno. Each
  // case first leaves ENOTDIR behind, so that ENOENT is the call's own.
  static void ErrorTests() {
    string folder = Folder("error");
    string source = Path.Combine(folder, "日本語.bmp"), missing = Path.Combine(folder, "無い.bmp");
    string keyFile = WriteKey(folder, KnownKey);
    Environment.SetEnvironmentVariable("VANTORELL_KEY_FILE", keyFile);
    Key key = Key.Parse(KnownKey);
    File.WriteAllBytes(source, Bmp(2, 2, KnownPlain));
    var frame = new byte[64 * 3];
    var cases = new[] {
      new { What = "a truncated source", Code = Status.Format, Errno = 0,
            Reason = "truncated: 95 of 102 bytes",
            Call = (Action)(() => Cipher.DecryptFile(
                                Path.Combine(fixtures, "malformed/truncated-rows.bmp"),
                                source + ".out", key)) },
      new { What = "a missing source", Code = Status.Source, Errno = ENOENT, Reason = "無い.bmp",
            Call = (Action)(() => Cipher.EncryptFile(missing, source + ".out", key)) },
      new { What = "a missing key file", Code = Status.Key, Errno = ENOENT, Reason = "無い鍵",
            Call = (Action)(() => Key.Load(Path.Combine(folder, "無い鍵"))) },
      new { What = "the key file gone", Code = Status.Key, Errno = ENOENT, Reason = "",
            Call = (Action)(() => {
              Environment.SetEnvironmentVariable("VANTORELL_KEY_FILE", missing);
              try {
                Cipher.EncryptFile(source, source + ".out");
              } finally {
                Environment.SetEnvironmentVariable("VANTORELL_KEY_FILE", keyFile);
              }
            }) },
      new { What = "a short key", Code = Status.Key, Errno = 0,
            Reason = "the key text is not a key (expected 8 hex digits, ':', 6 hex digits)",
            Call = (Action)(() => Key.Parse("9e3779b9")) },
      new { What = "a key with 0x", Code = Status.Key, Errno = 0,
            Reason = "the key text begins with '0x': write the key's hex digits without it",
            Call = (Action)(() => Key.Parse("0x9e3779b9:0a1b2c")) },
      new { What = "a short field", Code = Status.Key, Errno = 0,
            Reason = "the key text has too few hex digits",
            Call = (Action)(() => Key.Parse("9e3779b9:0a1b2")) },
      new { What = "a zero seed", Code = Status.Key, Errno = 0,
            Reason = "the key text has a zero seed; run 'vantorell keygen --force' for a new key",
            Call = (Action)(() => Key.Parse("00000000:0a1b2c")) },
      new { What = "a stride below 3 x width", Code = Status.Argument, Errno = 0, Reason = "",
            Call = (Action)(() => {
              var pin = GCHandle.Alloc(frame, GCHandleType.Pinned);
              try {
                Cipher.EncryptPixels(key, pin.AddrOfPinnedObject(), 8, 8, 23, Layout.Rgb);
              } finally {
                pin.Free();
              }
            }) },
      new { What = "more pixels than max_pixels", Code = Status.TooLarge, Errno = 0, Reason = "",
            Call = (Action)(() => Cipher.EncryptPixels(key, frame, 8, 8, 24, Layout.Rgb,
                                                       new Options { MaxPixels = 63 })) },
    };
    foreach (var c in cases) {
      VantorellException primer =
          Failure(() => Cipher.EncryptFile(source, Path.Combine(source, "x"), key));
      Check(primer != null && primer.Status == Status.Destination && primer.Errno == ENOTDIR,
            "a destination below a file gives ENOTDIR");
      VantorellException e = Failure(c.Call);
      if (e == null) {
        Fail(c.What + ": no exception");
        continue;
      }
      Check(e.Status == c.Code, c.What + ": " + e.Status + ", expected " + c.Code);
      Check(!string.IsNullOrEmpty(e.Reason) && e.Reason.Contains(c.Reason) && e.Message == e.Reason,
            c.What + ": reason '" + e.Reason + "' lacks '" + c.Reason + "'");
      if (c.Errno != 0)
        Check(e.Errno == c.Errno, c.What + ": errno " + e.Errno + ", expected " + c.Errno);
    }
  }

  static void ProgressTests() {
    string folder = Folder("progress");
    const int width = 300, height = 200;
    Key key = Key.Generate();
    byte[] plain = Random(3, width * height * 3);

    var seen = new List<ulong[]>();
    byte[] pixels = (byte[])plain.Clone();
    Cipher.EncryptPixels(
        key, pixels, width, height, 3 * width, Layout.Rgb | Layout.TopDown,
        new Options { Progress = (done, total) => seen.Add(new[] { done, total }) });
    Check(seen.Count >= 2 && seen[0][0] == 0 && seen.Last()[0] == seen.Last()[1] &&
              seen.All(p => p[1] == seen[0][1] && p[0] <= p[1]),
          "progress runs from 0 to the total");

    // Cancelled before any work: the pixels and an existing destination stay.
    string source = Path.Combine(folder, "進捗.bmp"), destination = source + ".out";
    File.WriteAllBytes(source, Bmp(width, height, plain));
    File.WriteAllText(destination, "as it was");
    var cancel = new CancellationTokenSource();
    var options =
        new Options { Cancellation = cancel.Token, Progress = (done, total) => cancel.Cancel() };
    pixels = (byte[])plain.Clone();
    Check(Throws<OperationCanceledException>(() => Cipher.EncryptPixels(key, pixels, width, height,
                                                                        3 * width, Layout.Rgb,
                                                                        options)) &&
              Hex(pixels) == Hex(plain),
          "cancelled pixels stay as they were");
    Check(Throws<OperationCanceledException>(
              () => Cipher.EncryptFile(source, destination, key, options)) &&
              File.ReadAllText(destination) == "as it was",
          "a cancelled file call leaves the destination");

    // An exception in the handler stops the call and comes out of it.
    var thrown = new InvalidOperationException("from the handler");
    var throwing = new Options { Progress = (done, total) => { throw thrown; } };
    try {
      Cipher.EncryptPixels(key, pixels, width, height, 3 * width, Layout.Rgb, throwing);
      Fail("the handler's exception was lost");
    } catch (InvalidOperationException e) {
      Check(e == thrown && Hex(pixels) == Hex(plain), "the handler's exception comes out");
    }

    // Thrown at the last report, after the work: it still comes out, and the
    // pixels are as they were, through the pixel call and through a plan.
    var late = new Options {
      Progress = (done, total) => {
        if (done == total)
          throw thrown;
      }
    };
    using (var plan = new Plan(key, width, height)) {
      var routes = new[] {
        new { Name = "pixel call", Run = (Action)(() => Cipher.EncryptPixels(
                                       key, pixels, width, height, 3 * width, Layout.Rgb, late)) },
        new { Name = "plan", Run = (Action)(() => plan.Encrypt(pixels, 3 * width, Layout.Rgb,
                                                               late)) },
      };
      foreach (var route in routes) {
        pixels = (byte[])plain.Clone();
        try {
          route.Run();
          Fail(route.Name + ": the handler's late exception was lost");
        } catch (InvalidOperationException e) {
          Check(e == thrown && Hex(pixels) == Hex(plain),
                route.Name + ": a late exception leaves the pixels as they were");
        }
      }
    }
  }

  static bool Throws<T>(Action call)
      where T : Exception {
    try {
      call();
    } catch (T) {
      return true;
    }
    return false;
  }

  // Threads at once, each with its own key, frame and file, on one core each:
  // every result equals its own file route, and each thread sees its own reason.
  static void ThreadTests() {
    string folder = Folder("thread");
    var workers = Enumerable.Range(0, 8).Select(t => new Thread(() => Worker(folder, t))).ToList();
    workers.ForEach(w => w.Start());
    workers.ForEach(w => w.Join());
  }

  static void Worker(string folder, int t) {
    const int width = 61, height = 47, stride = 184;
    try {
      Key key = Key.Generate();
      var options = new Options { Threads = 1, Flags = Flags.NoSync };
      string source = Path.Combine(folder, "スレッド" + t + ".bmp");
      byte[] file = Bmp(width, height, Random(100 + t, width * height * 3));
      File.WriteAllBytes(source, file);
      for (int round = 0; round < 10; ++round) {
        Cipher.EncryptFile(source, source + ".enc", key, options);
        byte[] expected = File.ReadAllBytes(source + ".enc").Skip(54).ToArray();
        byte[] pixels = file.Skip(54).ToArray();
        Cipher.EncryptPixels(key, pixels, width, height, stride, Layout.Bgr, options);
        Check(Hex(pixels) == Hex(expected), "thread " + t + ": memory equals file");
        Cipher.DecryptPixels(key, pixels, width, height, stride, Layout.Bgr, options);
        Check(Hex(pixels) == Hex(file.Skip(54).ToArray()), "thread " + t + ": round trip");
        string missing = Path.Combine(folder, "無い" + t + "-" + round + ".bmp");
        VantorellException e =
            Failure(() => Cipher.EncryptFile(missing, source + ".out", key, options));
        Check(e != null && e.Reason.Contains(Path.GetFileName(missing)),
              "thread " + t + ": its own reason, not '" + (e == null ? null : e.Reason) + "'");
      }
    } catch (Exception e) {
      Fail("thread " + t + ": " + e);
    }
  }
}
