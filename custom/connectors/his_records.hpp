#pragma once

// Rows of the hospital HIS database as the HIS writers read them.

#include <optional>
#include <string>

namespace tavrin::custom {

// One radiology request (permintaan_radiologi). The reader fills DokterPerujuk
// and Status only.
struct PermintaanRadiologi {
    std::optional<std::string> Noorder;            // noorder
    std::string NoRawat;                           // no_rawat
    std::optional<std::string> KdJenisPrw;         // kd_jenis_prw
    std::optional<std::string> TglPermintaan;      // tgl_permintaan
    std::optional<std::string> JamPermintaan;      // jam_permintaan
    std::optional<std::string> TglSampel;          // tgl_sampel
    std::optional<std::string> JamSampel;          // jam_sampel
    std::optional<std::string> TglHasil;           // tgl_hasil
    std::optional<std::string> JamHasil;           // jam_hasil
    std::optional<std::string> DokterPerujuk;      // dokter_perujuk
    std::optional<std::string> Status;             // status
    std::optional<std::string> InformasiTambahan;  // informasi_tambahan
    std::optional<std::string> DiagnosaKlinis;     // diagnosa_klinis
};

// One radiology procedure with its tariffs (jns_perawatan_radiologi). The
// reader fills the eight amounts only; each may be NULL.
struct JnsPerawatanRadiologi {
    std::string KdJenisPrw;                   // kd_jenis_prw
    std::optional<std::string> NmPerawatan;   // nm_perawatan
    std::optional<double> BagianRS;           // bagian_rs
    std::optional<double> Bhp;                // bhp
    std::optional<double> TarifPerujuk;       // tarif_perujuk
    std::optional<double> TarifTindakanDokter;   // tarif_tindakan_dokter
    std::optional<double> TarifTindakanPetugas;  // tarif_tindakan_petugas
    std::optional<double> Kso;                // kso
    std::optional<double> Menejemen;          // menejemen
    std::optional<double> TotalByr;           // total_byr
    std::optional<std::string> KdPj;          // kd_pj
    std::optional<std::string> Status;        // status
    std::optional<std::string> Kelas;         // kelas
};

}  // namespace tavrin::custom
